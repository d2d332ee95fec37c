<html>
<head><title>||product||</title></head>
<body>
<h1>||product||</h1>
<p>||html_text||error||</p>
</body>
</html>
