||define||page_title||Not configured||
||include||head.tpl||
<h1>||ifdef||feature||||html_text||feature||||endif|| is not configured yet</h1>
||include||setup_nav.tpl||
<div class="panel"><p>This server has no ||ifdef||feature||||html_text||feature||||endif|| settings page yet, or its settings are not in the settings file. Add them with the <a href="||cgi||?cmd=setup_adv||tq||">raw settings editor</a>; the README lists them.</p></div>
||include||foot.tpl||
