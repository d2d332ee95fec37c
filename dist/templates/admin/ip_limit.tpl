||define||page_title||Address limits||
||define||page_style||/status.css||
||define||status_page||ip_limit||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Address limits</h1>
<section class="panel">
<h2>Rules</h2>
<div class="scroll"><table class="data sortable" id="rules">
<thead><tr><th>Module</th><th class="num">Max per address</th><th class="num">Rate: connections</th><th class="num">in seconds</th><th class="num">block seconds</th><th class="num">Passwords: failures</th><th class="num">in seconds</th><th class="num">block seconds</th></tr></thead>
<tbody>
||begin_ip_limit||<tr><td>||html_text||ip_id||</td><td class="num">||html_text||ip_max||</td><td class="num">||html_text||ip_rate_num||</td><td class="num">||html_text||ip_rate_time||</td><td class="num">||html_text||ip_rate_block||</td><td class="num">||html_text||ip_pass_num||</td><td class="num">||html_text||ip_pass_time||</td><td class="num">||html_text||ip_pass_block||</td></tr>
||end_ip_limit||
</tbody></table></div>
</section>
<section class="panel">
<h2>Addresses</h2>
<div class="scroll"><table class="data sortable" id="addresses">
<thead><tr><th>Address</th><th>Module</th><th class="num">Open</th><th class="num">Accepted</th><th class="num">Refused</th><th class="num">Rate</th><th>Rate period</th><th>Blocked until</th><th class="num">Password failures</th><th>Password period</th><th>Password block until</th></tr></thead>
<tbody>
||begin_ip_list||<tr><td>||html_text||ip_ip||</td><td>||html_text||ip_id||</td><td class="num">||html_text||ip_conn||</td><td class="num">||html_text||ip_total||</td><td class="num">||html_text||ip_failed||</td><td class="num">||html_text||ip_rate_count|| / ||html_text||ip_rate_number||</td><td>||ifdef||ip_rate_time||||html_text||ip_rate_time|| (||html_text||ip_rate_time_diff||s ago)||else||-||endif||</td><td>||ifdef||ip_rate_block||||html_text||ip_rate_block|| (in ||html_text||ip_rate_block_diff||s)||else||-||endif||</td><td class="num">||html_text||ip_pass_count|| / ||html_text||ip_pass_number||</td><td>||ifdef||ip_pass_time||||html_text||ip_pass_time|| (||html_text||ip_pass_time_diff||s ago)||else||-||endif||</td><td>||ifdef||ip_pass_block||||html_text||ip_pass_block|| (in ||html_text||ip_pass_block_diff||s)||else||-||endif||</td></tr>
||end_ip_list||
</tbody></table></div>
</section>
||include||status_foot.tpl||
