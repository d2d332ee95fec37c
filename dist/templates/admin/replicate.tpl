||define||page_title||Replication||
||define||page_style||/status.css||
||define||status_page||replicate||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Replication</h1>
<p class="actions"><a href="||cgi||?cmd=rep_setup||tq||">Replication settings</a></p>
||ifndef||replicate_tagname||<section class="panel"><p id="replication-state" class="state">Replication is not configured on this server.</p>
<p class="hint">It needs a <code>replicate_tag</code> and a <code>replicate_base_directory</code> in replicate.ini and a "replicate" module line.</p></section>
||else||<section class="panel">
<dl class="figures">
<div><dt>This server's tag</dt><dd id="replication-state">||html_text||replicate_tagname||</dd></div>
<div><dt>Reports to</dt><dd>||ifdef||replicate_email||||html_text||replicate_email||||else||-||endif||</dd></div>
<div><dt>Least seconds between sends</dt><dd>||html_text||replicate_min_send||</dd></div>
<div><dt>Most seconds between checks</dt><dd>||html_text||replicate_max_check||</dd></div>
<div><dt>Checksum interval</dt><dd>||html_text||replicate_crc_time||</dd></div>
<div><dt>Changes applied here</dt><dd id="in-touch">||html_text||replicate_in_touch||</dd></div>
<div><dt>Files that failed to apply</dt><dd id="in-failed">||html_text||replicate_in_failed||</dd></div>
<div><dt>Last pass that found files</dt><dd id="in-check">||html_text||replicate_in_check||</dd></div>
</dl>
</section>
<section class="panel">
<h2>Partners</h2>
<div class="scroll"><table class="data sortable" id="partners">
<thead><tr><th>Tag</th><th>Server</th><th class="num">Port</th><th>DN pattern</th><th>Connected</th><th>Busy</th><th class="num">Failures</th><th class="num">Waiting</th><th>Last delivery</th><th>Change files</th><th>Logs</th></tr></thead>
<tbody>
||begin_replicate_out||<tr><td>||html_text||replicate_tagname||</td><td>||html_text||replicate_server||</td><td class="num">||html_text||replicate_port||</td><td class="wrap">||html_text||replicate_dn||</td><td>||ifdef||replicate_active||||html_text||replicate_active||||else||not running||endif||</td><td>||ifdef||replicate_lock||||html_text||replicate_lock||||else||-||endif||</td><td class="num">||ifdef||replicate_fails||||html_text||replicate_fails||||else||-||endif||</td><td class="num">||ifdef||replicate_touch||||html_text||replicate_touch||||else||-||endif||</td><td>||ifdef||replicate_tcheck||||html_text||replicate_tcheck||||else||-||endif||</td><td class="wrap">||html_text||replicate_storage||</td><td><a href="||cgi||?cmd=rep_log&amp;tagname=||href_text||replicate_tagname||||tq||">log</a></td></tr>
||end_replicate_out||
</tbody></table></div>
</section>
<section class="panel">
<h2>Applied here</h2>
<ul>||begin_replicate_in||<li><code>||html_text||replicate_dn||</code></li>||end_replicate_in||</ul>
</section>
||ifdef||tagname||<section class="panel"><h2>Log of ||html_text||tagname||</h2><pre class="log">||rep_log||</pre></section>||endif||
||endif||
||include||status_foot.tpl||
