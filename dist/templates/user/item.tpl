||define||page_title||Entry||
||include||head.tpl||
<h1>Entry</h1>
<p class="dn" id="entry-dn">||html_text||dn||</p>
||include||actions.tpl||
<div class="panel">
<table class="attrs">
||begin_item||
<tr><th scope="row">||html_text||object_label||</th><td>||ifdef||object_hidden||<span class="denied">access denied</span>||else||||html_line||object_value||||endif||</td></tr>
||end_item||
</table>
||ifdef||object_access_denied||<p class="error" role="alert">You do not have SEARCH access to this entry.</p>||endif||
</div>
||include||foot.tpl||
