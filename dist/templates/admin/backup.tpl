||define||page_title||Backups||
||define||page_style||/status.css||
||define||status_page||backup||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Backups</h1>
<section class="panel">
<dl class="figures">
<div><dt>Backup directory</dt><dd id="backup-directory">||html_text||backup_directory||</dd></div>
<div><dt>Schedule (minute hour day month weekday)</dt><dd id="backup-schedule">||html_text||backup_minute|| ||html_text||backup_hour|| ||html_text||backup_dom|| ||html_text||backup_month|| ||html_text||backup_dow||</dd></div>
</dl>
<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="backup_now">||include||token.tpl||<button type="submit">Back up the whole database now</button></form>
<p class="hint">The directory is read-only while the backup is made.</p>
</section>
<section class="panel">
<h2>Whole-database backups</h2>
<div class="scroll"><table class="data sortable" id="backups">
<thead><tr><th>Backup</th><th>State</th><th>Restore</th><th>Delete</th></tr></thead>
<tbody>
||begin_backup||<tr><td class="wrap">||html_text||backup_name||</td><td>||html_text||backup_state||</td><td><form method="post" action="||cgi||" onsubmit="return confirm('Restart the server and restore this backup?')"><input type="hidden" name="cmd" value="backup_restore"><input type="hidden" name="lot" value="||html_text||backup_name||">||include||token.tpl||<button type="submit">Restore</button></form></td><td><form method="post" action="||cgi||" onsubmit="return confirm('Delete this backup?')"><input type="hidden" name="cmd" value="backup_delete"><input type="hidden" name="lot" value="||html_text||backup_name||">||include||token.tpl||<button type="submit">Delete</button></form></td></tr>
||end_backup||
</tbody></table></div>
</section>
||include||status_foot.tpl||
