||define||page_title||Users||
||include||head.tpl||
<h1>Users</h1>
||include||setup_nav.tpl||
<div class="panel">
<h2>||ifdef||user_name||Edit ||html_text||user_name||||else||Add a user||endif||</h2>
<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="users_add">||include||token.tpl||
<div class="grid">
<label for="user_name">Name</label><span><input type="text" id="user_name" name="user_name" value="||ifdef||user_name||||html_text||user_name||||endif||" autocomplete="off"><span class="hint">A DN or a plain name, any case. GUEST is the anonymous user.</span></span>
<label for="user_pass">Password</label><span><input type="password" id="user_pass" name="user_pass" value="" autocomplete="new-password"><span class="hint">Required for a new user; empty keeps the stored one. Stored as a salted hash, never shown.</span></span>
<label for="user_admin">Administrator</label><span><input type="checkbox" id="user_admin" name="user_admin" value="true"||ifdef||user_admin|| checked||endif||> may use these setup pages</span>
</div>
<table class="attrs setup rights"><thead><tr><th>DN pattern</th><th>All</th><th>Search</th><th>Modify</th><th>Add</th><th>Delete</th><th>Rename</th><th>Extended</th><th>Hidden level</th></tr></thead><tbody>
||begin_users_access||
<tr><td class="wide"><input type="text" aria-label="DN pattern ||count||" id="user_dn_||count||" name="user_dn#||count||" value="||ifdef||user_dn||||html_text||user_dn||||endif||" placeholder="*,ou=people,dc=example,dc=com"></td>
<td><input type="checkbox" aria-label="all ||count||" name="user_all#||count||" value="true"||ifdef||user_all|| checked||endif||></td>
<td><input type="checkbox" aria-label="search ||count||" id="user_search_||count||" name="user_search#||count||" value="true"||ifdef||user_search|| checked||endif||></td>
<td><input type="checkbox" aria-label="modify ||count||" id="user_modify_||count||" name="user_modify#||count||" value="true"||ifdef||user_modify|| checked||endif||></td>
<td><input type="checkbox" aria-label="add ||count||" name="user_add#||count||" value="true"||ifdef||user_add|| checked||endif||></td>
<td><input type="checkbox" aria-label="delete ||count||" name="user_del#||count||" value="true"||ifdef||user_del|| checked||endif||></td>
<td><input type="checkbox" aria-label="rename ||count||" name="user_modrn#||count||" value="true"||ifdef||user_modrn|| checked||endif||></td>
<td><input type="checkbox" aria-label="extended ||count||" name="user_extended#||count||" value="true"||ifdef||user_extended|| checked||endif||></td>
<td><input type="text" aria-label="hidden level ||count||" class="num" name="user_hidden#||count||" value="||ifdef||user_hidden||||html_text||user_hidden||||endif||" size="3"></td></tr>
||end_users_access||
</tbody></table>
<p class="hint">One row per DN pattern ("*" is everything; a pattern without a leading "*" gets one). Modify means add and delete values. The hidden level (0-255) shows hidden fields. Empty every row to remove the user.</p>
<div class="actions"><button type="submit" id="save">Save user</button></div>
</form>
||ifdef||user_name||<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="users_del">||include||token.tpl||<input type="hidden" name="user_name" value="||ifdef||user_name||||html_text||user_name||||endif||"><button type="submit" class="danger" id="delete">Delete ||ifdef||user_name||||html_text||user_name||||endif||</button></form>||endif||
</div>
<div class="panel">
<h2>All users</h2>
<table class="attrs setup"><thead><tr><th>User</th><th>DN pattern</th><th>Rights</th></tr></thead><tbody>
||begin_users||
<tr><td><a href="||cgi||?cmd=users&amp;user_name=||href_text||user_name||||tq||">||ifdef||user_name||||html_text||user_name||||endif||</a>||ifdef||user_admin|| <span class="hint">(administrator)</span>||endif||</td><td>||ifdef||user_dn||||html_text||user_dn||||endif||</td><td>||ifdef||user_access||||html_text||user_access||||endif||</td></tr>
||end_users||
</tbody></table>
<p><a href="||cgi||?cmd=users||tq||">Add a user</a></p>
</div>
||include||foot.tpl||
