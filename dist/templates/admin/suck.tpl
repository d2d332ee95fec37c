||define||page_title||Import||
||include||head.tpl||
<h1>Import entries</h1>
<p class="hint">Entries are written with the rights of the user "manager" of user.dat. One import runs at a time; its progress and log are shown on the <a href="||cgi||?cmd=suck||tq||">status page</a>.</p>
<div class="panel">
<h2>Upload an LDIF file</h2>
<form class="grid" method="post" action="||cgi||" enctype="multipart/form-data">
<input type="hidden" name="cmd" value="do_ldif">||include||token.tpl||
<label for="ldif_file">LDIF file</label><input type="file" id="ldif_file" name="ldif_file" accept=".ldif,.ldf,.txt,text/plain" required>
||include||suck_options.tpl||
<div class="full actions"><button type="submit" id="start_ldif">Import file</button></div>
</form>
</div>
<div class="panel">
<h2>Pull a subtree from another LDAP server</h2>
<form class="grid" method="post" action="||cgi||" autocomplete="off">
<input type="hidden" name="cmd" value="do_suck">||include||token.tpl||
<label for="suck_server">Server</label><input type="text" id="suck_server" name="suck_server" placeholder="ldap.example.com, ldap://host or ldaps://host" value="||ifdef||suck_server||||html_text||suck_server||||endif||">
<label for="suck_port">Port</label><input type="number" id="suck_port" name="suck_port" min="1" max="65535" placeholder="389 (ldaps: 636)" value="||ifdef||suck_port||||html_text||suck_port||||endif||">
<label for="suck_dn">Base DN</label><input type="text" id="suck_dn" name="suck_dn" placeholder="ou=people,dc=example,dc=com" value="||ifdef||suck_dn||||html_text||suck_dn||||endif||">
<label for="suck_id">Manager DN</label><input type="text" id="suck_id" name="suck_id" placeholder="cn=admin,dc=example,dc=com" value="||ifdef||suck_id||||html_text||suck_id||||endif||">
<label for="suck_pass">Password</label><input type="password" id="suck_pass" name="suck_pass" autocomplete="new-password">
||define||pull_form||true||||include||suck_options.tpl||
<div class="full actions"><button type="submit" id="start_pull">Start pull</button></div>
</form>
</div>
||include||foot.tpl||
