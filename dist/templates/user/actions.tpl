<div class="actions">
<a href="||cgi||?cmd=item&amp;dn=||href_text||dn||||tq||">View</a>
<a href="||cgi||?cmd=list&amp;tree_start=||href_text||dn||||tq||">Tree below</a>
||ifdef||allow_modify||<a href="||cgi||?cmd=modify&amp;dn=||href_text||dn||||tq||">Modify</a>||endif||
||ifdef||allow_modrn||<a href="||cgi||?cmd=modrn&amp;dn=||href_text||dn||||tq||">Rename</a>||endif||
<a href="||cgi||?cmd=create&amp;parent_dn=||href_text||dn||||tq||">Create below</a>
||ifdef||allow_delete||<form method="post" action="||cgi||" onsubmit="return confirm('Delete this entry?')"><input type="hidden" name="cmd" value="do_delete"><input type="hidden" name="dn" value="||html_text||dn||">||include||token.tpl||<button type="submit" class="danger">Delete</button></form>||endif||
</div>
