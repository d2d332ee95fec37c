||define||page_title||Tree||
||include||head.tpl||
<h1>Tree</h1>
<p class="dn">||html_text||tree_start||</p>
<form class="actions" method="get" action="||cgi||">
<input type="hidden" name="cmd" value="list">||include||token.tpl||
<label for="tree_start">Start</label>
<select id="tree_start" name="tree_start" style="width:auto">||begin_base_dn||<option value="||html_text||base_dn||">||html_text||base_dn||</option>||end_base_dn||</select>
<label for="tree_span_limit">Rows per level</label>
<input type="number" id="tree_span_limit" name="tree_span_limit" min="1" value="||ifdef||tree_span_limit||||html_text||tree_span_limit||||else||20||endif||" style="width:6rem">
<button type="submit">Show</button>
</form>
<div class="panel">
<ul class="tree">
||begin_tree||
||ifndef||tree_length||
||ifdef||tree_more||<li class="more" style="padding-left:calc(||tree_depth|| * 1.5em)">||ifdef||tpl_type||||tree_line||||endif||<a href="||cgi||?cmd=list&amp;tree_start=||href_text||tree_start||&amp;tree_span_limit=||ifdef||tree_span_limit||||add||tree_span_limit||50||||else||70||endif||||tq||">more...</a></li>
||else||<li style="padding-left:calc(||tree_depth|| * 1.5em)">||ifdef||tpl_type||||tree_line||||endif||<a href="||cgi||?cmd=item&amp;dn=||href_text||tree_dn||||tq||">||html_text||tree_top||</a> <span class="oc">||ifdef||tree_object||||html_text||tree_object||||endif||</span></li>
||endif||
||endif||
||end_tree||
</ul>
</div>
||include||foot.tpl||
