||define||page_title||Database settings||
||include||head.tpl||
<h1>Database settings</h1>
||include||setup_nav.tpl||
<div class="panel">
<form class="grid" method="post" action="||cgi||"><input type="hidden" name="cmd" value="database_save">||include||token.tpl||
<label for="db_bin_ksize">Bin size (KB)</label><span><input type="text" id="db_bin_ksize" name="db_bin_ksize" value="||ifdef||bin_ksize||||html_text||bin_ksize||||endif||"><span class="hint">Size at which a bin is split (bin_ksize). Default: the store's built-in size.</span></span>
<label for="db_memory_bins">Bins in memory</label><span><input type="text" id="db_memory_bins" name="db_memory_bins" value="||ifdef||num_memory_bins||||html_text||num_memory_bins||||endif||"><span class="hint">How many bins stay loaded (num_memory_bins). Default: 200.</span></span>
<label for="db_bin_timeout">Bin time-out (s)</label><span><input type="text" id="db_bin_timeout" name="db_bin_timeout" value="||ifdef||bin_timeout||||html_text||bin_timeout||||endif||"><span class="hint">An unused bin is unloaded after this (bin_timeout). Default: 1800.</span></span>
<label for="db_all_timeout">All-bins time-out (s)</label><span><input type="text" id="db_all_timeout" name="db_all_timeout" value="||ifdef||bin_all_timeout||||html_text||bin_all_timeout||||endif||" placeholder="||ifdef||bin_timeout_all||||html_text||bin_timeout_all||||endif||"><span class="hint">Every bin is unloaded after this (bin_all_timeout). Default: 86400.</span></span>
<label for="db_var_size">Variable file size</label><span><input type="text" id="db_var_size" name="db_var_size" value="||ifdef||bin_var_file_size||||html_text||bin_var_file_size||||endif||"><span class="hint">Bytes of a bin's variable-length file (bin_var_file_size). Default: built in.</span></span>
<label for="db_clear_time">Clear time (s)</label><span><input type="text" id="db_clear_time" name="db_clear_time" value="||ifdef||bin_clear_time||||html_text||bin_clear_time||||endif||"><span class="hint">How often unused memory is cleared (bin_clear_time). Default: built in.</span></span>
<label for="db_order_time">Order time (s)</label><span><input type="text" id="db_order_time" name="db_order_time" value="||ifdef||bin_order_time||||html_text||bin_order_time||||endif||"><span class="hint">How often bins are re-ordered (bin_order_time). Default: built in.</span></span>
<label for="db_write_mode">Safe write</label><span><input type="text" id="db_write_mode" name="db_write_mode" value="||ifdef||bin_safe_write||||html_text||bin_safe_write||||endif||"><span class="hint">yes: every change is written through a temporary file (bin_safe_write). Default: off.</span></span>
<label for="db_password">Entry password attribute</label><span><input type="text" id="db_password" name="db_password" value="||ifdef||record_password||||html_text||record_password||||endif||"><span class="hint">Entries log in with this attribute (record_password). No default: entry logins off.</span></span>
<label for="db_alias_field">Alias attribute</label><span><input type="text" id="db_alias_field" name="db_alias_field" value="||ifdef||alias_name||||html_text||alias_name||||endif||"><span class="hint">alias_name. Default: aliasedObjectName.</span></span>
<label for="db_alias_tree">Alias tree attribute</label><span><input type="text" id="db_alias_tree" name="db_alias_tree" value="||ifdef||alias_tree_name||||html_text||alias_tree_name||||endif||"><span class="hint">alias_tree_name. Default: aliasedTreeName.</span></span>
<p class="full hint">An empty field removes its line, so the default applies.</p>
<div class="full actions"><button type="submit" id="save">Save</button></div>
</form>
</div>
||include||foot.tpl||
