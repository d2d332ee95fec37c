||define||page_title||Security||
||include||head.tpl||
<h1>Security</h1>
||include||setup_nav.tpl||
<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="security_save">||include||token.tpl||
<div class="panel"><div class="grid">
<label for="sec_allow_ip">Always allowed addresses</label><span><input type="text" id="sec_allow_ip" name="sec_allow_ip" value="||ifdef||allow_ip||||html_text||allow_ip||||endif||" placeholder="127.0.0.1,10.*"><span class="hint">Addresses the admission limits never block (allow_ip): a comma list of patterns, "!" denies. Empty: none.</span></span>
</div></div>
||begin_ini_ip_limits||
<div class="panel">
<h2>||ifdef||module_id||||html_text||module_id||||endif|| <span class="hint">(||ifdef||module_type||||html_text||module_type||||endif||)</span></h2>
<div class="grid">
<label for="sec_||ifdef||module_id||||html_text||module_id||||endif||_module_allow">Allow list</label><span><input type="text" id="sec_||ifdef||module_id||||html_text||module_id||||endif||_module_allow" name="sec_||ifdef||module_id||||html_text||module_id||||endif||_module_allow" value="||ifdef||module_allow||||html_text||module_allow||||endif||"><span class="hint">Only these addresses may connect (patterns, no blanks). Empty: any address.</span></span>
<label for="sec_||ifdef||module_id||||html_text||module_id||||endif||_ip_connection">Connections per address</label><span><input type="text" id="sec_||ifdef||module_id||||html_text||module_id||||endif||_ip_connection" name="sec_||ifdef||module_id||||html_text||module_id||||endif||_ip_connection" value="||ifdef||ip_connection||||ip_connection||||endif||"><span class="hint">At once (max_ip_connection). 0 or empty: no limit.</span></span>
<label for="sec_||ifdef||module_id||||html_text||module_id||||endif||_ip_rate_number">Connection rate</label><span class="triple"><input type="text" aria-label="rate count" id="sec_||ifdef||module_id||||html_text||module_id||||endif||_ip_rate_number" name="sec_||ifdef||module_id||||html_text||module_id||||endif||_ip_rate_number" value="||ifdef||ip_rate_number||||ip_rate_number||||endif||"> per <input type="text" aria-label="rate seconds" name="sec_||ifdef||module_id||||html_text||module_id||||endif||_ip_rate_time" value="||ifdef||ip_rate_time||||ip_rate_time||||endif||"> s, then blocked <input type="text" aria-label="rate block seconds" name="sec_||ifdef||module_id||||html_text||module_id||||endif||_ip_rate_block" value="||ifdef||ip_rate_block||||ip_rate_block||||endif||"> s <span class="hint">(max_ip_rate; empty: no limit)</span></span>
<label for="sec_||ifdef||module_id||||html_text||module_id||||endif||_pass_guess_number">Password guesses</label><span class="triple"><input type="text" aria-label="guess count" id="sec_||ifdef||module_id||||html_text||module_id||||endif||_pass_guess_number" name="sec_||ifdef||module_id||||html_text||module_id||||endif||_pass_guess_number" value="||ifdef||pass_guess_number||||pass_guess_number||||endif||"> per <input type="text" aria-label="guess seconds" name="sec_||ifdef||module_id||||html_text||module_id||||endif||_pass_guess_time" value="||ifdef||pass_guess_time||||pass_guess_time||||endif||"> s, then blocked <input type="text" aria-label="guess block seconds" name="sec_||ifdef||module_id||||html_text||module_id||||endif||_pass_guess_block" value="||ifdef||pass_guess_block||||pass_guess_block||||endif||"> s <span class="hint">(max_pass_guess; empty: no limit)</span></span>
</div>
</div>
||end_ini_ip_limits||
<div class="actions"><button type="submit" id="save">Save security</button></div>
</form>
||include||foot.tpl||
