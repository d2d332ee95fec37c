||define||page_title||Base DNs||
||include||head.tpl||
<h1>Base DNs</h1>
||include||setup_nav.tpl||
<div class="panel">
<form class="grid" method="post" action="||cgi||"><input type="hidden" name="cmd" value="basedn_save">||include||token.tpl||
||begin_ini_basedn||
<label for="basedn_||count||">Base DN</label><input type="text" id="basedn_||count||" name="basedn_||count||" value="||ifdef||basedn||||html_text||basedn||||endif||" placeholder="dc=example,dc=com">
||end_ini_basedn||
<p class="full hint">Each base DN is a naming context the directory serves (base_dn). Empty a row to remove it; two empty rows take new ones.</p>
<label for="basedn_default">Default DN</label><span><input type="text" id="basedn_default" name="basedn_default" value="||ifdef||default_dn||||html_text||default_dn||||endif||"><span class="hint">Where the pages start and searches without base go (default_dn). Empty: no line, the first base DN.</span></span>
<div class="full actions"><button type="submit" id="save">Save</button></div>
</form>
</div>
||include||foot.tpl||
