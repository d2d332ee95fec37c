||define||page_title||Referrals||
||include||head.tpl||
<h1>Referrals</h1>
||include||setup_nav.tpl||
<div class="panel">
<form method="post" action="||cgi||"><input type="hidden" name="cmd" value="referrals_save">||include||token.tpl||
<table class="attrs setup"><thead><tr><th>Subtree DN</th><th>Referral URL</th></tr></thead><tbody>
||begin_ini_referrals||
<tr><td class="wide"><input type="text" aria-label="DN ||count||" id="ref_dn_||count||" name="ref_dn_||count||" value="||ifdef||dn||||html_text||dn||||endif||" placeholder="ou=remote,dc=example,dc=com"></td>
<td class="wide"><input type="text" aria-label="URL ||count||" id="ref_referral_||count||" name="ref_referral_||count||" value="||ifdef||referral||||html_text||referral||||endif||" placeholder="ldap://other.example.com/"></td></tr>
||end_ini_referrals||
</tbody></table>
<p class="hint">Requests for a subtree are answered with its referral (referral lines). A row needs both fields; empty a row to remove it. No default: no referrals.</p>
<div class="actions"><button type="submit" id="save">Save</button></div>
</form>
</div>
||include||foot.tpl||
