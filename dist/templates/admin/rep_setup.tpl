||define||page_title||Replication settings||
||define||page_style||/status.css||
||define||status_page||replicate||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Replication settings</h1>
<p class="hint">These settings are written to replicate.ini in the work area; the server reads them at its next reload.</p>
<form method="post" action="||cgi||" id="rep-setup">
<input type="hidden" name="cmd" value="rep_setup_save">||include||token.tpl||
<section class="panel">
<h2>This server</h2>
<div class="grid-form">
<label for="replicate_tag">Tag (empty: replication off)</label><input type="text" id="replicate_tag" name="replicate_tag" value="||ifdef||replicate_tag||||html_text||replicate_tag||||endif||">
<label for="replicate_ip">Partners allowed to connect</label><input type="text" id="replicate_ip" name="replicate_ip" value="||ifdef||replicate_ip||||html_text||replicate_ip||||endif||">
<label for="replicate_base_directory">Change file directory</label><input type="text" id="replicate_base_directory" name="replicate_base_directory" value="||ifdef||replicate_base_directory||||html_text||replicate_base_directory||||endif||">
<label for="log_replicate">Partner logs</label><span><input type="checkbox" id="log_replicate" name="log_replicate" value="true"||ifdef||log_replicate|| checked||endif||> write a log per partner</span>
<label for="replicate_username">Mirror login name</label><input type="text" id="replicate_username" name="replicate_username" value="||ifdef||replicate_username||||html_text||replicate_username||||endif||">
<label for="replicate_password">Shared secret</label><input type="password" id="replicate_password" name="replicate_password" value="" autocomplete="new-password" placeholder="leave empty to keep the secret in use">
<label for="replicate_min_send">Least seconds between sends</label><input type="number" id="replicate_min_send" name="replicate_min_send" value="||ifdef||replicate_min_send||||html_text||replicate_min_send||||endif||">
<label for="replicate_max_check">Most seconds between checks</label><input type="number" id="replicate_max_check" name="replicate_max_check" value="||ifdef||replicate_max_check||||html_text||replicate_max_check||||endif||">
<label for="replicate_crc_time">Checksum interval (seconds)</label><input type="number" id="replicate_crc_time" name="replicate_crc_time" value="||ifdef||replicate_crc_time||||html_text||replicate_crc_time||||endif||">
</div>
</section>
<section class="panel">
<h2>Partners changes go to</h2>
<div class="scroll"><table class="data" id="partners">
<thead><tr><th>Name</th><th>Server (host:port)</th><th>DN pattern</th></tr></thead>
<tbody>
<tr><td>main</td><td><input type="text" name="rep_main_ip" value="||ifdef||rep_main_ip||||html_text||rep_main_ip||||endif||"></td><td><input type="text" name="rep_main_dn" value="||ifdef||rep_main_dn||||html_text||rep_main_dn||||endif||"></td></tr>
<tr><td>back</td><td><input type="text" name="rep_back_ip" value="||ifdef||rep_back_ip||||html_text||rep_back_ip||||endif||"></td><td><input type="text" name="rep_back_dn" value="||ifdef||rep_back_dn||||html_text||rep_back_dn||||endif||"></td></tr>
<tr><td>rep1</td><td><input type="text" name="rep_rep1_ip" value="||ifdef||rep_rep1_ip||||html_text||rep_rep1_ip||||endif||"></td><td><input type="text" name="rep_rep1_dn" value="||ifdef||rep_rep1_dn||||html_text||rep_rep1_dn||||endif||"></td></tr>
<tr><td>rep2</td><td><input type="text" name="rep_rep2_ip" value="||ifdef||rep_rep2_ip||||html_text||rep_rep2_ip||||endif||"></td><td><input type="text" name="rep_rep2_dn" value="||ifdef||rep_rep2_dn||||html_text||rep_rep2_dn||||endif||"></td></tr>
<tr><td>rep3</td><td><input type="text" name="rep_rep3_ip" value="||ifdef||rep_rep3_ip||||html_text||rep_rep3_ip||||endif||"></td><td><input type="text" name="rep_rep3_dn" value="||ifdef||rep_rep3_dn||||html_text||rep_rep3_dn||||endif||"></td></tr>
<tr><td>rep4</td><td><input type="text" name="rep_rep4_ip" value="||ifdef||rep_rep4_ip||||html_text||rep_rep4_ip||||endif||"></td><td><input type="text" name="rep_rep4_dn" value="||ifdef||rep_rep4_dn||||html_text||rep_rep4_dn||||endif||"></td></tr>
<tr><td>rep5</td><td><input type="text" name="rep_rep5_ip" value="||ifdef||rep_rep5_ip||||html_text||rep_rep5_ip||||endif||"></td><td><input type="text" name="rep_rep5_dn" value="||ifdef||rep_rep5_dn||||html_text||rep_rep5_dn||||endif||"></td></tr>
<tr><td>rep6</td><td><input type="text" name="rep_rep6_ip" value="||ifdef||rep_rep6_ip||||html_text||rep_rep6_ip||||endif||"></td><td><input type="text" name="rep_rep6_dn" value="||ifdef||rep_rep6_dn||||html_text||rep_rep6_dn||||endif||"></td></tr>
</tbody></table></div>
</section>
<section class="panel">
<h2>DN patterns applied here</h2>
<div class="grid-form">
<label for="rep_dn_1">Pattern 1</label><input type="text" id="rep_dn_1" name="rep_dn_1" value="||ifdef||rep_dn_1||||html_text||rep_dn_1||||endif||">
<label for="rep_dn_2">Pattern 2</label><input type="text" id="rep_dn_2" name="rep_dn_2" value="||ifdef||rep_dn_2||||html_text||rep_dn_2||||endif||">
<label for="rep_dn_3">Pattern 3</label><input type="text" id="rep_dn_3" name="rep_dn_3" value="||ifdef||rep_dn_3||||html_text||rep_dn_3||||endif||">
<label for="rep_dn_4">Pattern 4</label><input type="text" id="rep_dn_4" name="rep_dn_4" value="||ifdef||rep_dn_4||||html_text||rep_dn_4||||endif||">
<label for="rep_dn_5">Pattern 5</label><input type="text" id="rep_dn_5" name="rep_dn_5" value="||ifdef||rep_dn_5||||html_text||rep_dn_5||||endif||">
</div>
</section>
<section class="panel">
<h2>Write-through</h2>
<div class="grid-form">
<label for="replicate_write_through">Send changes on to a main server</label><span><input type="checkbox" id="replicate_write_through" name="replicate_write_through" value="true"||ifdef||replicate_write_through|| checked||endif||></span>
<label for="replicate_main_ip">Main server (host:port)</label><input type="text" id="replicate_main_ip" name="replicate_main_ip" value="||ifdef||replicate_main_ip||||html_text||replicate_main_ip||||endif||">
<label for="replicate_backup_ip">Backup server (host:port)</label><input type="text" id="replicate_backup_ip" name="replicate_backup_ip" value="||ifdef||replicate_backup_ip||||html_text||replicate_backup_ip||||endif||">
<label for="replicate_mgr_dn">Manager DN</label><input type="text" id="replicate_mgr_dn" name="replicate_mgr_dn" value="||ifdef||replicate_mgr_dn||||html_text||replicate_mgr_dn||||endif||">
<label for="replicate_mgr_pass">Manager password</label><input type="password" id="replicate_mgr_pass" name="replicate_mgr_pass" value="" autocomplete="new-password" placeholder="leave empty to keep the password in use">
</div>
</section>
<p class="actions"><button type="submit">Save replication settings</button></p>
</form>
||include||status_foot.tpl||
