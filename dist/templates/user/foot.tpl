</main>
<footer class="hint" style="text-align:center;padding:1rem">||ifdef||ldap_product||||html_text||ldap_product||||endif||</footer>
</body></html>
