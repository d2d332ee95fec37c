||define||page_title||Failed||
||include||head.tpl||
<h1>The change was not made</h1>
||ifdef||dn||<p class="dn">||html_text||dn||||ifdef||parent_dn||,||html_text||parent_dn||||endif||</p>||endif||
<p class="hint">The directory's answer is shown above with its result code; nothing of the change was written.</p>
<div class="actions"><a href="javascript:history.back()">Back to the form</a> ||ifdef||dn||<a href="||cgi||?cmd=item&amp;dn=||href_text||dn||||tq||">The entry</a>||endif|| <a href="||cgi||?cmd=list&amp;tree_start=||href_text||base_dn||||tq||">Tree</a></div>
||include||foot.tpl||
