<nav class="subnav" aria-label="Setup">
<a href="||cgi||?cmd=setup||tq||">Setup</a>
<a href="||cgi||?cmd=modules||tq||">Modules</a>
<a href="||cgi||?cmd=security||tq||">Security</a>
<a href="||cgi||?cmd=basedn||tq||">Base DNs</a>
<a href="||cgi||?cmd=directories||tq||">Directories</a>
<a href="||cgi||?cmd=http||tq||">Web</a>
<a href="||cgi||?cmd=database||tq||">Database</a>
<a href="||cgi||?cmd=referrals||tq||">Referrals</a>
<a href="||cgi||?cmd=users||tq||">Users</a>
<a href="||cgi||?cmd=setup_adv||tq||">Raw files</a>
</nav>
||ifdef||reload_offer||<form class="panel reload" method="post" action="||cgi||"><input type="hidden" name="cmd" value="reload">||include||token.tpl||
<span>The running server keeps its listeners and limits until it starts again.</span> <button type="submit" id="reload">Reload the server now</button></form>||endif||
