||define||page_title||Restore||
||define||page_style||/status.css||
||include||head.tpl||
<h1>Restoring a backup</h1>
<section class="panel">
<p id="server-state" class="state">The server restarts and restores the backup before it serves again&hellip;</p>
<p><a href="||cgi||?cmd=backup||tq||">Back to the backups</a></p>
</section>
||include||foot.tpl||
