||define||page_title||Import status||
||include||head.tpl||
||ifdef||suck_running||<meta http-equiv="refresh" content="2;url=||cgi||?cmd=suck||tq||">||endif||
<h1>Import status</h1>
<div class="panel" id="feed-status">
||ifdef||suck_running||<p class="msg" role="status">Import running - this page refreshes every 2 seconds.</p>
||else||||ifdef||suck_finished||<p class="msg" role="status">Import finished.</p>||else||<p class="hint">No import has run since the server started; the log of the last one is below.</p>||endif||
||endif||
||ifdef||suck_filename||<p>File: <strong>||html_text||suck_filename||</strong></p>||endif||
||ifdef||suck_server||<p>Server: <strong>||html_text||suck_server||:||html_text||suck_port||</strong>, base <span class="dn">||html_text||suck_dn||</span></p>||endif||
||ifdef||suck_percent||
||ifnequal||suck_tsize||0||<p><progress id="feed-progress" max="100" value="||html_text||suck_progress||">||html_text||suck_percent||</progress> ||html_text||suck_percent|| (||html_text||suck_csize|| of ||html_text||suck_tsize|| bytes)</p>||endif||
<table class="attrs counts">
<tr><th scope="row">Added</th><td id="count-added">||html_text||suck_added||</td></tr>
<tr><th scope="row">Deleted</th><td id="count-deleted">||html_text||suck_del||</td></tr>
<tr><th scope="row">Skipped</th><td id="count-skipped">||html_text||suck_got||</td></tr>
<tr><th scope="row">Failed</th><td id="count-failed">||html_text||suck_failed||</td></tr>
</table>
||endif||
<div class="actions"><a href="||cgi||?cmd=suck||tq||">Refresh</a> <a href="||cgi||?cmd=new_suck||tq||">New import</a></div>
</div>
<div class="panel">
<h2>Log</h2>
<pre class="log" id="feed-log">||display_suck_log||</pre>
</div>
||include||foot.tpl||
