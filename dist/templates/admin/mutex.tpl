||define||page_title||Locks||
||define||page_style||/status.css||
||define||status_page||mutex||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Locks</h1>
<section class="panel">
<h2>Named locks</h2>
<div class="scroll"><table class="data sortable" id="named-locks">
<thead><tr><th class="num">No.</th><th>Name</th><th class="num">Held</th><th>Holder</th></tr></thead>
<tbody>
||begin_mutex_main||<tr><td class="num">||html_text||mutex_id||</td><td>||html_text||mutex_name||</td><td class="num">||html_text||mutex_count||</td><td>||ifdef||mutex_pid||||html_text||mutex_pid||||else||-||endif||</td></tr>
||end_mutex_main||
</tbody></table></div>
</section>
<section class="panel">
<h2>DN locks held</h2>
<div class="scroll"><table class="data sortable" id="dn-locks">
<thead><tr><th class="num">Bucket</th><th>DN</th><th class="num">Held</th><th>Writer</th></tr></thead>
<tbody>
||begin_mutex_string||<tr><td class="num">||html_text||mutex_id||</td><td class="wrap">||html_text||mutex_name||</td><td class="num">||html_text||mutex_count||</td><td>||ifdef||mutex_9write||||html_text||mutex_9write||||else||readers||endif||</td></tr>
||end_mutex_string||
</tbody></table></div>
</section>
<section class="panel">
<h2>Bin slots</h2>
<p class="hint">One square per slot lock; red while a bin change holds it.</p>
<div class="slots" id="slots">||begin_mutex_bin||||ifequal||mutex_write||Yes||<span class="busy" title="slot ||html_text||mutex_id|| busy"></span>||else||<span></span>||endif||||end_mutex_bin||</div>
</section>
||include||status_foot.tpl||
