||define||page_title||Not configured||
||include||head.tpl||
<h1>||html_text||feature|| is not configured yet</h1>
||include||setup_nav.tpl||
<div class="panel"><p>This server has no ||html_text||feature|| settings page yet, or its settings are not in the settings file. Add them with the <a href="||cgi||?cmd=setup_adv||tq||">raw settings editor</a>; the README lists them.</p></div>
||include||foot.tpl||
