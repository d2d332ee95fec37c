||define||page_title||Log||
||define||page_style||/status.css||
||define||status_page||log||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Main log</h1>
<section class="panel">
<p class="actions"><a href="||cgi||?cmd=log||tq||">Refresh</a> <a href="#end">Go to the end</a></p>
<pre class="log" id="log">||display_log||</pre>
<span id="end"></span>
</section>
<script>var log = document.getElementById("log"); log.scrollTop = log.scrollHeight;</script>
||include||status_foot.tpl||
