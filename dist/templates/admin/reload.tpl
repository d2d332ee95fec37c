||define||page_title||Reloading||
||define||page_style||/status.css||
||include||head.tpl||
<h1>Reloading the server</h1>
<section class="panel">
<p id="server-state" class="state" data-token="||ifdef||utoken||||html_text||utoken||||endif||" data-started="||html_text||run_started||">The server is stopping and will start again with its settings read afresh&hellip;</p>
<p id="server-back" hidden><a href="||cgi||?cmd=status||tq||">Back to the server status</a> or <a href="||cgi||?cmd=login">log in again</a>.</p>
</section>
<script>
(function () {
  var state = document.getElementById("server-state"), back = document.getElementById("server-back");
  var before = state.dataset.started, seenDown = false, started = Date.now();
  function done() { state.textContent = "The server is back."; state.className = "state up"; back.hidden = false; }
  function later() { setTimeout(check, 500); }
  // The newest start time of the modules, from the metrics text.
  function newest(text) {
    var best = "", re = /^kestrune_module_start_time_seconds\{[^}]*\} (\d+)$/gm, m;
    while ((m = re.exec(text)) !== null) if (best === "" ? true : Number(m[1]) > Number(best)) best = m[1];
    return best;
  }
  function check() {
    fetch("/metrics", { cache: "no-store", headers: { Authorization: "Bearer " + state.dataset.token } }).then(function (reply) {
      if (reply.status === 200) {
        return reply.text().then(function (text) {
          var now = newest(text);
          // Back once the modules were set up again.
          if (now !== "" && now !== before) done(); else later();
        });
      }
      // Without the figures: back once it was seen down, or after long enough.
      var answered = reply.ok ? true : reply.status === 403;
      var settled = seenDown ? true : Date.now() - started > 15000;
      if (answered && settled) done(); else later();
    }, function () { seenDown = true; state.textContent = "The server is restarting\u2026"; later(); });
  }
  later();
})();
</script>
||include||foot.tpl||
