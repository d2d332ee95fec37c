||define||page_title||Security||
||include||head.tpl||
<h1>Security</h1>
||include||setup_nav.tpl||
<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="security_save">||include||token.tpl||
<div class="panel grid-panel">
<label for="sec_allow_ip">Always allowed addresses</label>
<input type="text" id="sec_allow_ip" name="sec_allow_ip" value="||html_text||allow_ip||" placeholder="127.0.0.1,10.*">
<p class="hint">Addresses the admission limits never block (allow_ip): a comma list of patterns, "!" denies. Empty: none.</p>
</div>
||begin_ini_ip_limits||
<div class="panel">
<h2>||html_text||module_id|| <span class="hint">(||html_text||module_type||)</span></h2>
<div class="grid">
<label for="sec_||html_text||module_id||_module_allow">Allow list</label><span><input type="text" id="sec_||html_text||module_id||_module_allow" name="sec_||html_text||module_id||_module_allow" value="||html_text||module_allow||"><span class="hint">Only these addresses may connect (patterns, no blanks). Empty: any address.</span></span>
<label for="sec_||html_text||module_id||_ip_connection">Connections per address</label><span><input type="text" id="sec_||html_text||module_id||_ip_connection" name="sec_||html_text||module_id||_ip_connection" value="||ip_connection||"><span class="hint">At once (max_ip_connection). 0 or empty: no limit.</span></span>
<label for="sec_||html_text||module_id||_ip_rate_number">Connection rate</label><span class="triple"><input type="text" aria-label="rate count" id="sec_||html_text||module_id||_ip_rate_number" name="sec_||html_text||module_id||_ip_rate_number" value="||ip_rate_number||"> per <input type="text" aria-label="rate seconds" name="sec_||html_text||module_id||_ip_rate_time" value="||ip_rate_time||"> s, then blocked <input type="text" aria-label="rate block seconds" name="sec_||html_text||module_id||_ip_rate_block" value="||ip_rate_block||"> s <span class="hint">(max_ip_rate; empty: no limit)</span></span>
<label for="sec_||html_text||module_id||_pass_guess_number">Password guesses</label><span class="triple"><input type="text" aria-label="guess count" id="sec_||html_text||module_id||_pass_guess_number" name="sec_||html_text||module_id||_pass_guess_number" value="||pass_guess_number||"> per <input type="text" aria-label="guess seconds" name="sec_||html_text||module_id||_pass_guess_time" value="||pass_guess_time||"> s, then blocked <input type="text" aria-label="guess block seconds" name="sec_||html_text||module_id||_pass_guess_block" value="||pass_guess_block||"> s <span class="hint">(max_pass_guess; empty: no limit)</span></span>
</div>
</div>
||end_ini_ip_limits||
<div class="actions"><button type="submit" id="save">Save security</button></div>
</form>
||include||foot.tpl||
