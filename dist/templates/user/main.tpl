||define||page_title||Directory||
||include||head.tpl||
<h1>Directory</h1>
<div class="panel">
<h2>Naming contexts</h2>
<ul>
||begin_base_dn||
<li><a href="||cgi||?cmd=list&amp;tree_start=||href_text||base_dn||||tq||">||html_text||base_dn||</a>
 (||domain_text||base_dn||) - <a href="||cgi||?cmd=item&amp;dn=||href_text||base_dn||||tq||">entry</a>
 - <a href="||cgi||?cmd=search&amp;dn=||href_text||base_dn||||tq||">search</a></li>
||end_base_dn||
</ul>
</div>
||ifdef||allow_admin||<div class="panel">
<h2>Administration</h2>
<ul>
<li><a href="||cgi||?cmd=new_suck||tq||">Import</a>: upload an LDIF file or pull a subtree from another LDAP server (<a href="||cgi||?cmd=suck||tq||">status of the last import</a>)</li>
</ul>
</div>||endif||
||ifndef||utoken||<p class="panel"><a href="||cgi||?cmd=login">Log in</a> to see and change more than a guest may.</p>||endif||
<p class="hint">Mode: ||ifdef||tpl_type||advanced (<a href="||cgi||?cmd=tpl_beg||tq||">plain pages</a>)||else||plain (<a href="||cgi||?cmd=tpl_adv||tq||">advanced pages</a>)||endif||</p>
||include||foot.tpl||
