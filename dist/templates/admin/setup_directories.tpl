||define||page_title||Directories||
||include||head.tpl||
<h1>Directories</h1>
||include||setup_nav.tpl||
<div class="panel">
<form class="grid" method="post" action="||cgi||"><input type="hidden" name="cmd" value="directories_save">||include||token.tpl||
<label for="workarea">Work area</label><span><input type="text" id="workarea" name="workarea" value="||ifdef||workarea||||html_text||workarea||||endif||"><span class="hint">Folder of the database, schema, user.dat and pid file. Required; no default. An empty field keeps the line.</span></span>
<label for="log_path">Log folder</label><span><input type="text" id="log_path" name="log_path" value="||ifdef||log_path||||html_text||log_path||||endif||"><span class="hint">Folder of kestrune.log. Default: the work area. An empty field keeps the line.</span></span>
<div class="full actions"><button type="submit" id="save">Save</button></div>
</form>
</div>
||include||foot.tpl||
