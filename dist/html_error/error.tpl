<html>
<head><title>||product|| - ||html_text||error||</title></head>
<body>
<h1>||html_text||error||</h1>
<p>The page ||html_text||url|| cannot be shown.</p>
</body>
</html>
