||define||page_title||Threads||
||define||page_style||/status.css||
||define||status_page||threads||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Threads</h1>
<section class="panel">
<div class="scroll"><table class="data sortable" id="threads">
<thead><tr><th>Thread</th><th>Title</th><th>Doing</th></tr></thead>
<tbody>
||begin_threads||<tr><td>||html_text||thread_pid||</td><td>||html_text||thread_title||</td><td class="wrap">||html_text||thread_message||</td></tr>
||end_threads||
</tbody></table></div>
</section>
||include||status_foot.tpl||
