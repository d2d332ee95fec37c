||define||page_title||Shut down||
||define||page_style||/status.css||
||include||head.tpl||
<h1>Shutting the server down</h1>
<section class="panel">
<p id="server-state" class="state">The server has been asked to stop&hellip;</p>
</section>
<script>
(function () {
  var state = document.getElementById("server-state");
  function check() {
    fetch("/kestrune.css?stop=" + Date.now(), { cache: "no-store" }).then(function () { setTimeout(check, 500); },
      function () { state.textContent = "The server has stopped."; state.className = "state down"; });
  }
  setTimeout(check, 500);
})();
</script>
||include||foot.tpl||
