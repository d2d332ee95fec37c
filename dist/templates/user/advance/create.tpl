||define||page_title||Create||
||include||head.tpl||
<h1>Create entry <span class="hint">advanced</span></h1>
<p class="dn">Below: ||ifdef||parent_dn||||html_text||parent_dn||||else||(top)||endif||</p>
<div class="panel">
<form class="grid" method="post" action="||cgi||" enctype="multipart/form-data">
||include||token.tpl||
<label for="parent_dn">Parent DN</label><input type="text" id="parent_dn" name="parent_dn" value="||ifdef||parent_dn||||html_text||parent_dn||||endif||">
<label for="dn">RDN (for example cn=Name)</label><input type="text" id="dn" name="dn" value="||ifdef||dn||||html_text||dn||||endif||">
<label for="structure">Object classes</label><input type="text" id="structure" name="structure" value="||ifdef||structure||||html_text||structure||||endif||">
<label for="schema">Add or remove a class</label>
<span class="actions"><select id="schema" name="schema" style="width:auto">||begin_schema||<option>||html_text||schema_name||</option>||end_schema||</select>
<button type="submit" class="secondary" name="cmd" value="add_schema">Add class</button>
<button type="submit" class="secondary" name="cmd" value="del_schema">Remove class</button></span>
||ifdef||structure||
<h2 class="full">Required</h2>
||begin_requires||||ifnequal||sv_name||objectclass||
<label for="||html_text||object_label||">||html_text||sv_name|| <span class="hint">(||html_text||sv_type||||ifdef||sv_size||, at most ||html_text||sv_size||||endif||||ifdef||sv_single||, single||endif||||ifdef||sv_coded||, stored ||html_text||sv_coded||||endif||)</span></label>
||ifdef||object_hidden||<span class="denied">access denied</span>||else||<input type="||ifequal||sv_type||binary||file||else||text||endif||" id="||html_text||object_label||" name="||html_text||object_label||" value="||ifdef||object_value||||html_text||object_value||||endif||" required>||endif||
||endif||||end_requires||
<h2 class="full">Optional</h2>
||begin_allows||||ifnequal||sv_name||objectclass||||ifndef||sv_system||
<label for="||html_text||object_label||">||html_text||sv_name|| <span class="hint">(||html_text||sv_type||||ifdef||sv_size||, at most ||html_text||sv_size||||endif||||ifdef||sv_single||, single||endif||||ifdef||sv_coded||, stored ||html_text||sv_coded||||endif||)</span></label>
||ifdef||object_hidden||<span class="denied">access denied</span>||else||<input type="||ifequal||sv_type||binary||file||else||text||endif||" id="||html_text||object_label||" name="||html_text||object_label||" value="||ifdef||object_value||||html_text||object_value||||endif||">||endif||
||endif||||endif||||end_allows||
||endif||
<div class="full actions"><button type="submit" name="cmd" value="do_create">Create</button></div>
</form>
</div>
||ifdef||structure||<div class="panel">
<h2>Schema of ||html_text||structure||</h2>
<div class="scroll"><table class="attrs schema">
<tr><th scope="col">Field</th><th scope="col">Id</th><th scope="col">Type</th><th scope="col">Max</th><th scope="col">Flags</th><th scope="col">Value</th></tr>
||begin_requires||||include||schema_row.tpl||||end_requires||
||begin_allows||||include||schema_row.tpl||||end_allows||
</table></div>
</div>||endif||
||include||foot.tpl||
