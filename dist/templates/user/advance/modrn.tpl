||define||page_title||Rename||
||include||head.tpl||
<h1>Rename or move entry <span class="hint">advanced</span></h1>
<p class="dn">||html_text||dn||</p>
<div class="panel">
<form class="grid" method="post" action="||cgi||">
<input type="hidden" name="cmd" value="do_modrn"><input type="hidden" name="dn" value="||html_text||dn||">||include||token.tpl||
<label for="newrdn">New RDN</label><input type="text" id="newrdn" name="newrdn" value="||ifdef||newrdn||||html_text||newrdn||||endif||">
<label for="newsuperior">New parent (empty: stays below ||ifdef||newsuperior||||html_text||newsuperior||||else||the top||endif||)</label><input type="text" id="newsuperior" name="newsuperior" value="||ifdef||newsuperior||||html_text||newsuperior||||endif||">
<label for="deleteoldrdn">Old RDN value</label><span><input type="checkbox" id="deleteoldrdn" name="deleteoldrdn" value="on" checked> remove it from the entry (unchecked: keep it as an ordinary value)</span>
<div class="full actions"><button type="submit">Rename</button> <a href="||cgi||?cmd=item&amp;dn=||href_text||dn||||tq||">Cancel</a></div>
</form>
</div>
||include||foot.tpl||
