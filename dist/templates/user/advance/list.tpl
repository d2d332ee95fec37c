||define||page_title||Tree||
||include||head.tpl||
<h1>Tree <span class="hint">advanced</span></h1>
<p class="dn">||html_text||tree_start||</p>
<form class="actions" method="get" action="||cgi||">
<input type="hidden" name="cmd" value="list">||include||token.tpl||
<label for="tree_start">Start DN</label>
<input type="text" id="tree_start" name="tree_start" value="||html_text||tree_start||" style="width:auto;min-width:18rem">
<label for="tree_span_limit">Rows per level</label>
<input type="number" id="tree_span_limit" name="tree_span_limit" min="1" value="||ifdef||tree_span_limit||||html_text||tree_span_limit||||else||20||endif||" style="width:6rem">
<button type="submit">Show</button>
</form>
<div class="panel">
<ul class="tree lines">
||begin_tree||
||ifdef||tree_length||<li class="hint">Entries on this level: ||html_text||tree_length||</li>
||else||
||ifdef||tree_more||<li class="more">||tree_line||<img src="/rbimg/c_left.gif" alt=""><a href="||cgi||?cmd=list&amp;tree_start=||href_text||tree_start||&amp;tree_span_limit=||ifdef||tree_span_limit||||add||tree_span_limit||50||||else||70||endif||||tq||">more...</a></li>
||else||<li>||tree_line||<img src="/rbimg/||ifdef||tree_end||c_empty||else||c_left||endif||.gif" alt=""><a href="||cgi||?cmd=item&amp;dn=||href_text||tree_dn||||tq||" title="||html_text||tree_dn||">||html_text||tree_top||</a> <span class="oc">||ifdef||tree_object||||html_text||tree_object||||endif||</span>
 <span class="row-actions"><a href="||cgi||?cmd=modify&amp;dn=||href_text||tree_dn||||tq||">modify</a> <a href="||cgi||?cmd=create&amp;parent_dn=||href_text||tree_dn||||tq||">create below</a> <a href="||cgi||?cmd=list&amp;tree_start=||href_text||tree_dn||||tq||">from here</a></span></li>
||endif||
||endif||
||end_tree||
</ul>
</div>
||include||foot.tpl||
