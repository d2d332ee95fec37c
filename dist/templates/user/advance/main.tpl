||define||page_title||Directory||
||include||head.tpl||
<h1>Directory <span class="hint">advanced</span></h1>
<div class="panel">
<h2>Naming contexts</h2>
<table class="attrs">
||begin_base_dn||
<tr><th scope="row"><a href="||cgi||?cmd=list&amp;tree_start=||href_text||base_dn||||tq||">||html_text||base_dn||</a></th>
<td>||domain_text||base_dn|| - <a href="||cgi||?cmd=item&amp;dn=||href_text||base_dn||||tq||">entry</a> - <a href="||cgi||?cmd=search&amp;dn=||href_text||base_dn||||tq||">search</a> - <a href="||cgi||?cmd=create&amp;parent_dn=||href_text||base_dn||||tq||">create below</a></td></tr>
||end_base_dn||
</table>
</div>
<div class="panel">
<h2>Object classes of the schema</h2>
<p class="hint">||begin_schema||<a href="||cgi||?cmd=create&amp;structure=||href_text||schema_name||||ifdef||base_dn||&amp;parent_dn=||href_text||base_dn||||endif||||tq||">||html_text||schema_name||</a> ||end_schema||</p>
</div>
||ifndef||utoken||<p class="panel"><a href="||cgi||?cmd=login">Log in</a> to see and change more than a guest may.</p>||endif||
<p class="hint">Mode: advanced (<a href="||cgi||?cmd=tpl_beg||tq||">plain pages</a>)</p>
||include||foot.tpl||
