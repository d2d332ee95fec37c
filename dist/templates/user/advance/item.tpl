||define||page_title||Entry||
||include||head.tpl||
<h1>Entry <span class="hint">advanced</span></h1>
<p class="dn" id="entry-dn">||html_text||dn||</p>
<p class="hint">Domain ||domain_text||dn|| - naming context ||domain_dn||dn||</p>
||include||actions.tpl||
<div class="panel">
<table class="attrs">
<tr><th scope="col">Attribute</th><th scope="col">Value</th></tr>
||begin_item||
<tr><th scope="row">||html_text||object_label||||ifdef||object_index|| <span class="hint">#||html_text||object_index||</span>||endif||</th><td>||ifdef||object_hidden||<span class="denied">access denied</span>||else||<code>||html_line||object_value||</code>||endif||</td></tr>
||end_item||
</table>
||ifdef||object_access_denied||<p class="error" role="alert">You do not have SEARCH access to this entry.</p>||endif||
</div>
<div class="panel">
<h2>Object classes</h2>
<ul>||begin_structure||<li>||html_text||struct_name||</li>||end_structure||</ul>
||ifdef||object_access_denied||<p class="error" role="alert">You do not have SEARCH access to this entry.</p>||endif||
</div>
||include||foot.tpl||
