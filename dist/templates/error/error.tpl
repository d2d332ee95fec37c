||define||page_title||Error||
||include||head.tpl||
<h1>Sorry</h1>
<p><a href="||cgi||?cmd=login">Log in</a> - <a href="||cgi||">Start page</a></p>
||include||foot.tpl||
