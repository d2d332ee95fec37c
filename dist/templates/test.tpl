<html>
<head><title>||product|| test</title></head>
<body>
<p>Form fields as the server decoded them:</p>
<pre>
cmd=[||html_text||cmd||]
name=[||html_text||name||]
text=[||html_line||text||]
||ifdef||upload||
upload=[attached]
||endif||
</pre>
</body>
</html>
