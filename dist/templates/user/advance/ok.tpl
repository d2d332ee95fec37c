||define||page_title||Done||
||include||head.tpl||
<h1>Done</h1>
<div class="actions"><a href="||cgi||?cmd=list&amp;tree_start=||href_text||base_dn||||tq||">Tree</a> <a href="||cgi||?cmd=search&amp;dn=||href_text||base_dn||||tq||">Search</a> <a href="||cgi||?cmd=create&amp;parent_dn=||href_text||base_dn||||tq||">Create another entry</a></div>
||include||foot.tpl||
