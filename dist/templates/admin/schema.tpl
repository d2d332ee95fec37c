||define||page_title||Schema||
||define||page_style||/status.css||
||define||status_page||schema||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Schema</h1>
<section class="panel">
<h2>Fields</h2>
<div class="scroll"><table class="data sortable" id="fields">
<thead><tr><th>Id</th><th>Name</th><th>Type</th><th class="num">Size</th><th class="num">Searched</th><th>Flags</th></tr></thead>
<tbody>
||begin_schema_fields||<tr><td>||html_text||field_id||</td><td>||html_text||field_name||</td><td>||html_text||field_type||</td><td class="num">||ifdef||field_size||||html_text||field_size||||endif||</td><td class="num">||html_text||field_search||</td><td class="wrap">||ifdef||field_extra||||html_text||field_extra||||endif||</td></tr>
||end_schema_fields||
</tbody></table></div>
</section>
<section class="panel">
<h2>Structures</h2>
<div class="scroll"><table class="data sortable" id="structures">
<thead><tr><th>Id</th><th>Name</th><th class="num">System</th><th class="num">Required</th><th class="num">Allowed</th></tr></thead>
<tbody>
||begin_schema_struct||<tr><td>||html_text||struct_id||</td><td>||html_text||struct_name||</td><td class="num">||html_text||struct_system||</td><td class="num">||html_text||struct_requires||</td><td class="num">||html_text||struct_allowed||</td></tr>
||end_schema_struct||
</tbody></table></div>
</section>
<section class="panel">
<h2>Maps</h2>
<div class="scroll"><table class="data sortable" id="maps">
<thead><tr><th>Alias</th><th>Names</th><th>Id</th></tr></thead>
<tbody>
||begin_schema_maps||<tr><td>||html_text||field_name||</td><td>||html_text||field_map||</td><td>||html_text||field_id||</td></tr>
||end_schema_maps||
</tbody></table></div>
</section>
||include||status_foot.tpl||
