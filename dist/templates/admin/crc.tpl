||define||page_title||Checksums||
||define||page_style||/status.css||
||define||status_page||crc||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Checksums</h1>
<section class="panel">
<h2>Schema</h2>
<dl class="figures">
<div><dt>Total</dt><dd id="crc_total">||html_text||crc_total_schema||</dd></div>
<div><dt>Fields</dt><dd>||html_text||crc_sv_schema||</dd></div>
<div><dt>Structures</dt><dd>||html_text||crc_ss_schema||</dd></div>
</dl>
</section>
<section class="panel">
<h2>Data</h2>
<form class="actions" method="get" action="||cgi||"><input type="hidden" name="cmd" value="crc">||include||token.tpl||<label for="crcbase">Children of</label> <input type="text" id="crcbase" name="crcbase" value="||ifdef||crcbase||||html_text||crcbase||||endif||" placeholder="a DN, or empty for every parent"><button type="submit">Compute</button></form>
||ifdef||crcbase||<div class="scroll"><table class="data sortable" id="data-crc">
<thead><tr><th>Parent DN</th><th class="num">Entries</th><th class="num">Own sum</th><th class="num">Subtree sum</th></tr></thead>
<tbody>
||begin_crc||<tr><td class="wrap">||html_text||crc_basedn||</td><td class="num">||html_text||crc_count||</td><td class="num">||html_text||crc_value||</td><td class="num">||html_text||crc_sub_value||</td></tr>
||end_crc||
</tbody></table></div>||endif||
</section>
<section class="panel">
<h2>Compare with a partner</h2>
||undef||any_partner||
<div class="actions">||begin_replicate_out||||define||any_partner||true||<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="crc_replicate"><input type="hidden" name="server" value="||html_text||replicate_server||">||include||token.tpl||<button type="submit">Compare with ||html_text||replicate_tagname|| (||html_text||replicate_server||)</button></form>||end_replicate_out||</div>
||ifdef||any_partner||<p class="hint">The comparison runs on the sending thread; the page waits ten seconds for it, then the partner's checksum log has the result.</p>||else||<p class="hint">Replication is not configured: there is no partner to compare with.</p>||endif||
</section>
||include||status_foot.tpl||
