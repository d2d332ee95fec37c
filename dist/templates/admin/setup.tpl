||define||page_title||Setup||
||include||head.tpl||
<h1>Setup</h1>
||include||setup_nav.tpl||
<p class="hint">These pages change the settings file and user.dat. The server reads the settings when it starts: use the reload offered after a save, or restart it yourself. User changes count from the next login.</p>
<div class="cards">
<a class="card" href="||cgi||?cmd=modules||tq||"><strong>Modules</strong><span>Listeners: LDAP, web, console; address, port, time-out, connections.</span></a>
<a class="card" href="||cgi||?cmd=security||tq||"><strong>Security</strong><span>Allowed addresses and admission limits per module.</span></a>
<a class="card" href="||cgi||?cmd=basedn||tq||"><strong>Base DNs</strong><span>The naming contexts served and the default DN.</span></a>
<a class="card" href="||cgi||?cmd=directories||tq||"><strong>Directories</strong><span>Work area and log folder.</span></a>
<a class="card" href="||cgi||?cmd=http||tq||"><strong>Web</strong><span>Folders of pages and templates, command names.</span></a>
<a class="card" href="||cgi||?cmd=database||tq||"><strong>Database</strong><span>Bin sizes, memory, time-outs, write mode.</span></a>
<a class="card" href="||cgi||?cmd=referrals||tq||"><strong>Referrals</strong><span>Subtrees answered by other servers.</span></a>
<a class="card" href="||cgi||?cmd=users||tq||"><strong>Users</strong><span>Who may log in, with which rights where.</span></a>
<a class="card" href="||cgi||?cmd=setup_adv||tq||"><strong>Raw files</strong><span>Edit the whole settings file or user.dat.</span></a>
||ifdef||replication_ready||<a class="card" href="||cgi||?cmd=rep_setup||tq||">||else||<a class="card off" href="||cgi||?cmd=show&amp;page=not_configured.tpl&amp;feature=Replication||tq||">||endif||<strong>Replication</strong><span>Partners that mirror this directory.</span></a>
||ifdef||backup_ready||<a class="card" href="||cgi||?cmd=backup||tq||">||else||<a class="card off" href="||cgi||?cmd=show&amp;page=not_configured.tpl&amp;feature=Backup||tq||">||endif||<strong>Backup</strong><span>Whole backups and change files.</span></a>
</div>
||include||foot.tpl||
