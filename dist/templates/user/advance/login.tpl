||define||page_title||Log in||
||include||head.tpl||
<h1>Log in <span class="hint">advanced</span></h1>
<div class="panel">
<form class="grid" method="post" action="||cgi||">
<input type="hidden" name="cmd" value="preform_login">
<label for="user">User name</label><input type="text" id="user" name="user" autocomplete="username" autofocus>
<label for="pass">Password</label><input type="password" id="pass" name="pass" autocomplete="current-password">
<label for="tpl_adv">Advanced pages</label><span><input type="checkbox" id="tpl_adv" name="tpl_adv" value="on" checked> show schema details and raw attributes</span>
<div class="full actions"><button type="submit">Log in</button></div>
</form>
</div>
||include||foot.tpl||
