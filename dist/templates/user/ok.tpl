||define||page_title||Done||
||include||head.tpl||
<h1>Done</h1>
<p><a href="||cgi||?cmd=list&amp;tree_start=||href_text||base_dn||||tq||">Back to the tree</a></p>
||include||foot.tpl||
