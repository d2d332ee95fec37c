||define||page_title||Replica grab||
||define||page_style||/status.css||
||define||status_page||rep_grab||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Replica grab</h1>
<p class="hint">A grab replaces this server's whole database and schema with a copy from a partner, then restarts the server. This server backs itself up first and keeps its data when the copy fails.</p>
||ifdef||rep_grab_running||<section class="panel"><p id="grab-state" class="state">A replica grab is running.</p></section>||endif||
<section class="panel">
<h2>Partners</h2>
<div class="scroll"><table class="data" id="grab-partners">
<thead><tr><th>Tag</th><th>Server</th><th class="num">Port</th><th>DN pattern</th><th>Grab</th></tr></thead>
<tbody>
||begin_replicate_out||<tr><td>||html_text||replicate_tagname||</td><td>||html_text||replicate_server||</td><td class="num">||html_text||replicate_port||</td><td class="wrap">||html_text||replicate_dn||</td><td><form method="post" action="||cgi||" onsubmit="return confirm('Replace the data of this server with a copy from this partner?')"><input type="hidden" name="cmd" value="do_rep_grab"><input type="hidden" name="tagname" value="||html_text||replicate_tagname||">||include||token.tpl||<button type="submit">Grab from this partner</button></form></td></tr>
||end_replicate_out||
</tbody></table></div>
</section>
||include||status_foot.tpl||
