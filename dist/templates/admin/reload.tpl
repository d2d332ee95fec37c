||define||page_title||Reloading||
||define||page_style||/status.css||
||include||head.tpl||
<h1>Reloading the server</h1>
<section class="panel">
<p id="server-state" class="state">The server is stopping and will start again with its settings read afresh&hellip;</p>
<p id="server-back" hidden><a href="||cgi||?cmd=status||tq||">Back to the server status</a> or <a href="||cgi||?cmd=login">log in again</a>.</p>
</section>
<script>
(function () {
  var state = document.getElementById("server-state"), back = document.getElementById("server-back");
  var seenDown = false, started = Date.now();
  function done() { state.textContent = "The server is back."; state.className = "state up"; back.hidden = false; }
  function check() {
    fetch("/kestrune.css?reload=" + Date.now(), { cache: "no-store" }).then(function (reply) {
      // Up again once it was seen down, or after long enough that a
      // restart too quick to notice must be over.
      if (reply.ok && (seenDown || Date.now() - started > 15000)) done(); else setTimeout(check, 500);
    }, function () { seenDown = true; state.textContent = "The server is restarting\u2026"; setTimeout(check, 500); });
  }
  setTimeout(check, 500);
})();
</script>
||include||foot.tpl||
