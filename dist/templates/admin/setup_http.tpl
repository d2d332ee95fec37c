||define||page_title||Web settings||
||include||head.tpl||
<h1>Web settings</h1>
||include||setup_nav.tpl||
<div class="panel">
<form class="grid" method="post" action="||cgi||"><input type="hidden" name="cmd" value="http_save">||include||token.tpl||
<label for="http_html_path">Pages folder</label><span><input type="text" id="http_html_path" name="http_html_path" value="||ifdef||html_path||||html_text||html_path||||endif||"><span class="hint">Static files and .htm page templates (html_path). Required.</span></span>
<label for="http_html_error">Error pages folder</label><span><input type="text" id="http_html_error" name="http_html_error" value="||ifdef||html_error||||html_text||html_error||||endif||"><span class="hint">error-&lt;code&gt;.tpl and error.tpl (html_error). Required.</span></span>
<label for="http_tpl_path">Templates folder</label><span><input type="text" id="http_tpl_path" name="http_tpl_path" value="||ifdef||tpl_path||||html_text||tpl_path||||endif||"><span class="hint">The command templates (tpl_path). Required.</span></span>
<label for="http_temp_path">Temporary folder</label><span><input type="text" id="http_temp_path" name="http_temp_path" value="||ifdef||temp_path||||html_text||temp_path||||endif||"><span class="hint">Uploads while a request runs (temp_path). Required.</span></span>
<label for="http_img">Image folder</label><span><input type="text" id="http_img" name="http_img" value="||ifdef||ximg||||html_text||ximg||||endif||"><span class="hint">Address of the pages' images (img). No default.</span></span>
<label for="http_user_cgi">User command name</label><span><input type="text" id="http_user_cgi" name="http_user_cgi" value="||ifdef||user_cgi_name||||html_text||user_cgi_name||||endif||"><span class="hint">Address of the user pages (user_cgi). Default: user.cgi.</span></span>
<label for="http_admin_cgi">Administrator command name</label><span><input type="text" id="http_admin_cgi" name="http_admin_cgi" value="||ifdef||admin_cgi_name||||html_text||admin_cgi_name||||endif||"><span class="hint">Address of these pages (admin_cgi). Default: admin.cgi.</span></span>
<p class="full hint">An empty field removes its line, so the default applies.</p>
<div class="full actions"><button type="submit" id="save">Save</button></div>
</form>
</div>
||include||foot.tpl||
