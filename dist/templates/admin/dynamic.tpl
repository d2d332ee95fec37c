||define||page_title||Dynamic entries||
||define||page_style||/status.css||
||define||status_page||dynamic||
||include||head.tpl||
||include||status_nav.tpl||
<h1>Dynamic entries</h1>
<section class="panel">
<p>Next expiry: <strong id="next-check">||ifequal||dyn_next_check||--||none registered||else||in ||html_text||dyn_next_check|| seconds||endif||</strong></p>
<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="dynamic_check">||include||token.tpl||<button type="submit">Remove expired entries now</button></form>
</section>
<section class="panel">
<h2>Subtrees</h2>
<div class="scroll"><table class="data sortable" id="subtrees">
<thead><tr><th>DN pattern</th><th class="num">Minimum time to live</th><th class="num">Maximum</th></tr></thead>
<tbody>
||begin_dynamic_list||<tr><td class="wrap">||html_text||dyn_dn||</td><td class="num">||html_text||dyn_min||</td><td class="num">||html_text||dyn_max||</td></tr>
||end_dynamic_list||
</tbody></table></div>
</section>
<section class="panel">
<h2>Registered expiries</h2>
<div class="scroll"><table class="data sortable" id="expiries">
<thead><tr><th>DN</th><th class="num">Expires (seconds since 1970)</th><th class="num">Seconds left</th></tr></thead>
<tbody>
||begin_dynamic||<tr><td class="wrap">||html_text||dyn_dn||</td><td class="num">||html_text||dyn_min||</td><td class="num">||html_text||dyn_timeout||</td></tr>
||end_dynamic||
</tbody></table></div>
</section>
||include||status_foot.tpl||
