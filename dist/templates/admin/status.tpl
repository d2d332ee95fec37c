||define||page_title||Server status||
||define||page_style||/status.css||
||define||status_page||status||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Server status</h1>
<section class="panel">
<h2>Listener modules</h2>
<div class="scroll"><table class="data sortable" id="modules">
<thead><tr><th>Type</th><th>Name</th><th>Address</th><th class="num">Port</th><th class="num">Open</th><th class="num">Max</th><th class="num">Accepted</th><th class="num">Time-out</th><th>Allowed</th><th>Started</th></tr></thead>
<tbody>
||begin_module||<tr data-type="||html_text||module_type||"><td>||html_text||module_type||</td><td>||html_text||module_id||</td><td>||html_text||module_ip||</td><td class="num">||html_text||module_port||</td><td class="num">||html_text||module_current||</td><td class="num">||html_text||module_max||</td><td class="num">||html_text||module_conn||</td><td class="num">||html_text||module_timeout||</td><td class="wrap">||ifdef||module_allow||||html_text||module_allow||||else||any||endif||</td><td>||html_text||module_started||</td></tr>
||end_module||
</tbody></table></div>
||undef||any_failed||
<ul id="failed-modules">||begin_failed_module||||define||any_failed||true||<li class="error">Not bound: <code>||html_text||module_failed||</code></li>||end_failed_module||</ul>
||ifdef||any_failed||<p class="hint">The server retries these lines while it runs.</p>||endif||
</section>
<section class="panel">
<h2>Open connections</h2>
<div class="scroll"><table class="data sortable" id="connections">
<thead><tr><th>Type</th><th>Thread</th><th>Client</th><th>Local</th><th>Started</th><th class="num">Bytes in</th><th class="num">Bytes out</th><th>State</th><th></th></tr></thead>
<tbody>
||begin_connection||<tr data-tid="||html_text||conn_tid||" data-type="||html_text||conn_type||"><td>||html_text||conn_type||</td><td>||html_text||conn_tid||</td><td>||html_text||conn_remote||</td><td>||html_text||conn_local||</td><td>||html_text||conn_started||</td><td class="num">||html_text||conn_in||</td><td class="num">||html_text||conn_out||</td><td class="wrap">||html_text||conn_state||</td>
<td>||ifequal||conn_tid||own_tid||<span class="hint" data-own="true">this page</span>||else||<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="conn_off"><input type="hidden" name="connection" value="||html_text||conn_tid||">||include||token.tpl||<button class="danger" type="submit" title="Close the connection of thread ||html_text||conn_tid||">Close</button></form>||endif||</td></tr>
||end_connection||
</tbody></table></div>
</section>
<section class="panel">
<h2>Past connections by address</h2>
<div class="scroll"><table class="data sortable" id="past">
<thead><tr><th>Type</th><th>Client</th><th class="num">Connections</th><th class="num">Bytes in</th><th class="num">Bytes out</th><th>Last seen</th><th>Module started</th></tr></thead>
<tbody>
||begin_connection_past||<tr><td>||html_text||conn_type||</td><td>||html_text||conn_remote||</td><td class="num">||html_text||conn_count||</td><td class="num">||html_text||conn_in||</td><td class="num">||html_text||conn_out||</td><td>||html_text||conn_touched||</td><td>||html_text||conn_started||</td></tr>
||end_connection_past||
</tbody></table></div>
</section>
<section class="panel">
<h2>Server control</h2>
<p class="hint">Reload stops the server and starts it again with the settings read afresh; shutdown ends it.||ifdef||enable_dynamic|| ||html_text||enable_dynamic|| dynamic subtrees are configured.||endif||||ifdef||enable_backup|| Backups are configured.||endif||</p>
<div class="actions">
<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="reload">||include||token.tpl||<button type="submit" id="reload">Reload server</button></form>
<form method="post" action="||cgi||" onsubmit="return confirm('Shut the server down? It stays down until it is started again.')"><input type="hidden" name="cmd" value="shutdown">||include||token.tpl||<button class="danger" type="submit" id="shutdown">Shut down</button></form>
</div>
</section>
||include||status_foot.tpl||
