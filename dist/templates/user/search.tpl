||define||page_title||Search||
||include||head.tpl||
<h1>Search</h1>
<div class="panel">
<form class="grid" method="get" action="||cgi||">
<input type="hidden" name="cmd" value="do_search">||include||token.tpl||
<label for="dn">Base DN</label><input type="text" id="dn" name="dn" value="||ifdef||dn||||html_text||dn||||endif||">
<label for="scope">Scope</label><select id="scope" name="scope"><option value="wholeSubtree">whole subtree</option><option value="singleLevel" ||ifequal||scope||singleLevel||selected||endif||>one level</option></select>
||include||search_row.tpl||
<label for="or">Match</label><span><input type="checkbox" id="or" name="or" value="on" ||ifdef||or||checked||endif||> any row (OR) instead of all rows (AND)</span>
<label for="limit">At most</label><input type="number" id="limit" name="limit" min="1" value="||ifdef||limit||||html_text||limit||||else||50||endif||">
<p class="full hint">A value of * asks only that the attribute is present; any other value finds it anywhere in the attribute.</p>
<div class="full actions"><button type="submit">Search</button></div>
</form>
</div>
<div class="panel">
<ul class="tree" id="results">
||begin_search||
<li><a href="||cgi||?cmd=item&amp;dn=||href_text||tree_dn||||tq||">||html_text||tree_dn||</a> <span class="oc">||ifdef||tree_object||||html_text||tree_object||||endif||</span></li>
||end_search||
</ul>
</div>
||include||foot.tpl||
