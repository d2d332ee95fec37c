||define||page_title||Raw files||
||include||head.tpl||
<h1>Raw files</h1>
||include||setup_nav.tpl||
<div class="panel">
<h2>Settings file</h2>
<p class="hint">The whole file, one "name value" per line. Secret values show as (secret kept): leave that text to keep the stored value, or type a new one. The previous file is kept as a .bak copy.</p>
<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="save_ini">||include||token.tpl||
<textarea id="ini" name="ini" rows="22" spellcheck="false">||ini||</textarea>
<div class="actions"><button type="submit" id="save_ini">Save settings file</button></div>
</form>
</div>
<div class="panel">
<h2>user.dat</h2>
<p class="hint">One line per user and DN pattern: name:password:pattern:rights. Stored passwords show as (secret kept); a clear password typed here is stored encoded at once.</p>
<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="save_user">||include||token.tpl||
<textarea id="user" name="user" rows="12" spellcheck="false">||user||</textarea>
<div class="actions"><button type="submit" id="save_user">Save user.dat</button></div>
</form>
</div>
||include||foot.tpl||
