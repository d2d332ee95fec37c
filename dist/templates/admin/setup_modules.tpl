||define||page_title||Modules||
||include||head.tpl||
<h1>Modules</h1>
||include||setup_nav.tpl||
<div class="panel">
<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="modules_save">||include||token.tpl||
<table class="attrs setup"><thead><tr><th>Name</th><th>Type</th><th>Address</th><th>Port</th><th>Time-out (s)</th><th>Connections</th><th>Allow list</th></tr></thead><tbody>
||begin_ini_modules||
<tr><td>||ifdef||module_id||||html_text||module_id||||endif||</td><td>||ifdef||module_type||||html_text||module_type||||endif||</td>
||ifequal||module_id||none||<td>||ifdef||module_ip||||html_text||module_ip||||endif||</td><td>||module_port||</td><td>||module_timeout||</td><td>||module_max||</td><td class="hint">a line without name is kept as written</td>
||else||<td class="wide"><input type="text" aria-label="Address of ||ifdef||module_id||||html_text||module_id||||endif||" name="mod_||ifdef||module_id||||html_text||module_id||||endif||_ip" value="||ifdef||module_ip||||html_text||module_ip||||endif||"></td>
<td><input type="text" class="num" aria-label="Port of ||ifdef||module_id||||html_text||module_id||||endif||" name="mod_||ifdef||module_id||||html_text||module_id||||endif||_port" value="||module_port||"></td>
<td><input type="text" class="num" aria-label="Time-out of ||ifdef||module_id||||html_text||module_id||||endif||" name="mod_||ifdef||module_id||||html_text||module_id||||endif||_timeout" value="||module_timeout||"></td>
<td><input type="text" class="num" aria-label="Connections of ||ifdef||module_id||||html_text||module_id||||endif||" name="mod_||ifdef||module_id||||html_text||module_id||||endif||_max" value="||module_max||"></td>
<td>||ifdef||module_allow||||html_text||module_allow||||else||<span class="hint">any</span>||endif||</td>||endif||</tr>
||end_ini_modules||
</tbody></table>
<p class="hint">Address: the interface to listen on (0.0.0.0 for all). Port: required. Time-out: idle seconds before a connection is closed (default 3600). Connections: the most at once (default 50; 0 refuses all). The allow list is set on the Security page.</p>
<div class="actions"><button type="submit" id="save">Save modules</button></div>
</form>
</div>
<div class="panel">
<h2>Add a module</h2>
<form class="grid" method="post" action="||cgi||"><input type="hidden" name="cmd" value="modules_add">||include||token.tpl||
<label for="mod_id">Name</label><span><input type="text" id="mod_id" name="mod_id"><span class="hint">One word; the limits and the log name the module by it.</span></span>
<label for="mod_type">Type</label><select id="mod_type" name="mod_type"><option>ldap</option><option>ldaps</option><option>http</option><option>https</option><option>manager</option></select>
<label for="mod_ip">Address</label><input type="text" id="mod_ip" name="mod_ip" value="127.0.0.1">
<label for="mod_port">Port</label><span><input type="text" id="mod_port" name="mod_port"><span class="hint">Empty: 389 for ldap, 6680 for http, 6670 for the others.</span></span>
<label for="mod_timeout">Time-out (s)</label><input type="text" id="mod_timeout" name="mod_timeout" placeholder="3600">
<label for="mod_max">Connections</label><input type="text" id="mod_max" name="mod_max" placeholder="50">
<div class="full actions"><button type="submit" id="add">Add module</button></div>
</form>
</div>
<div class="panel">
<h2>Remove a module</h2>
<form class="grid" method="post" action="||cgi||"><input type="hidden" name="cmd" value="modules_del">||include||token.tpl||
<label for="del_mod_id">Name</label><input type="text" id="del_mod_id" name="mod_id">
<div class="full actions"><button type="submit" class="danger" id="remove">Remove module</button></div>
</form>
</div>
||include||foot.tpl||
