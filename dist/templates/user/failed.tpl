||define||page_title||Failed||
||include||head.tpl||
<h1>The change was not made</h1>
||ifdef||dn||<p class="dn">||html_text||dn||</p>||endif||
<p><a href="javascript:history.back()">Back</a> - <a href="||cgi||?cmd=list&amp;tree_start=||href_text||base_dn||||tq||">Tree</a></p>
||include||foot.tpl||
