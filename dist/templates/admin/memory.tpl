||define||page_title||Memory and bins||
||define||page_style||/status.css||
||define||status_page||memory||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Memory and bins</h1>
<section class="panel">
<dl class="figures">
<div><dt>Bins</dt><dd id="bank_num_bins">||html_text||bank_num_bins||</dd></div>
<div><dt>Bins in memory</dt><dd>||html_text||bank_bins_loaded||</dd></div>
<div><dt>Bin capacity</dt><dd>||html_text||bank_max_num_bins|| K</dd></div>
<div><dt>In use, loaded bins</dt><dd>||html_text||bank_bins_size1|| K</dd></div>
<div><dt>In use, all bins</dt><dd>||html_text||bank_bins_size2|| K</dd></div>
<div><dt>Structures</dt><dd>||html_text||schema_struct||</dd></div>
<div><dt>Fields</dt><dd>||html_text||schema_field||</dd></div>
<div><dt>Next structure id</dt><dd>||html_text||schema_struct_id||</dd></div>
<div><dt>Next field id</dt><dd>||html_text||schema_field_id||</dd></div>
</dl>
</section>
<section class="panel">
<h2>Bins</h2>
<div class="scroll"><table class="data sortable" id="bins">
<thead><tr><th>Bin</th><th>Loaded</th><th>Lock</th><th class="num">Size</th><th class="num">Clear</th><th class="num">Clear spaces</th><th class="num">Records</th><th class="num">Readers</th><th class="num">Used</th><th>Sorted</th><th>File</th><th>Lowest DN</th><th>Highest DN</th></tr></thead>
<tbody>
||begin_bins||<tr><td>||html_text||bin_num||</td><td>||html_text||bin_loaded||</td><td>||html_text||bin_lock||</td><td class="num">||html_text||bin_size||</td><td class="num">||html_text||bin_clear||</td><td class="num">||html_text||bin_clear_num||</td><td class="num">||html_text||bin_records||</td><td class="num">||html_text||bin_read||</td><td class="num">||html_text||bin_use_count||</td><td>||html_text||bin_sorted||</td><td class="wrap">||html_text||bin_file||</td><td class="wrap">||ifdef||bin_low||||html_text||bin_low||||endif||</td><td class="wrap">||ifdef||bin_high||||html_text||bin_high||||endif||</td></tr>
||end_bins||
</tbody></table></div>
</section>
||include||status_foot.tpl||
