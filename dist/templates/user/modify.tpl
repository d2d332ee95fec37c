||define||page_title||Modify||
||include||head.tpl||
<h1>Modify entry</h1>
<p class="dn">||html_text||dn||</p>
<div class="panel">
<form class="grid" method="post" action="||cgi||" enctype="multipart/form-data">
<input type="hidden" name="cmd" value="do_modify"><input type="hidden" name="dn" value="||html_text||dn||">||include||token.tpl||
||begin_item||
<label for="f_||html_text||object_label||_||object_index||">||html_text||object_label||</label>
||ifdef||object_hidden||<span class="denied">access denied</span>
||else||||ifdef||object_system||<span class="hint">||html_text||object_value|| (kept by the server)</span>
||else||||ifdef||object_binary||<span><input type="file" id="f_||html_text||object_label||_||object_index||" name="rec_||html_text||object_label||:||object_index||"> <span class="hint">binary value kept unless you choose a file</span></span>
||else||<input type="text" id="f_||html_text||object_label||_||object_index||" name="rec_||html_text||object_label||:||object_index||" value="||html_text||object_value||">
||endif||||endif||||endif||
||end_item||
<label for="add_attribute">Add attribute</label><input type="text" id="add_attribute" name="add_attribute" placeholder="attribute name">
<label for="add_value">Value to add</label><input type="text" id="add_value" name="add_value">
<p class="full hint">Empty every value of an attribute to remove it.</p>
<div class="full actions"><button type="submit">Save</button> <a href="||cgi||?cmd=item&amp;dn=||href_text||dn||||tq||">Cancel</a></div>
</form>
</div>
||include||foot.tpl||
