||define||page_title||Search||
||include||head.tpl||
<h1>Search <span class="hint">advanced</span></h1>
<div class="panel">
<form class="grid" method="get" action="||cgi||">
<input type="hidden" name="cmd" value="do_search">||include||token.tpl||
<label for="dn">Base DN</label><input type="text" id="dn" name="dn" value="||ifdef||dn||||html_text||dn||||endif||">
<label for="scope">Scope</label><select id="scope" name="scope"><option value="wholeSubtree">whole subtree</option><option value="singleLevel" ||ifequal||scope||singleLevel||selected||endif||>one level</option></select>
||include||search_row.tpl||
<label for="or">Match</label><span><input type="checkbox" id="or" name="or" value="on" ||ifdef||or||checked||endif||> any row (OR) instead of all rows (AND)</span>
<label for="limit">Size limit</label><input type="number" id="limit" name="limit" min="1" value="||ifdef||limit||||html_text||limit||||else||50||endif||">
<p class="full hint">A value of * asks only that the attribute is present; any other value matches anywhere in the attribute (*value*).</p>
<div class="full actions"><button type="submit">Search</button></div>
</form>
</div>
<div class="panel scroll">
<table class="attrs" id="results">
<tr><th scope="col">Entry</th><th scope="col">Parent</th><th scope="col">Object classes</th></tr>
||begin_search||
<tr><td><a href="||cgi||?cmd=item&amp;dn=||href_text||tree_dn||||tq||">||html_text||tree_dn||</a></td><td>||ifdef||tree_parent||||html_text||tree_parent||||endif||</td><td class="oc">||ifdef||tree_object||||html_text||tree_object||||endif||</td></tr>
||end_search||
</table>
</div>
||include||foot.tpl||
