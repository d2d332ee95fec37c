</main>
<footer class="hint" style="text-align:center;padding:1rem">||html_text||ldap_product||</footer>
</body></html>
