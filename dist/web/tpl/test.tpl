<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><meta name="referrer" content="no-referrer"><title>Test</title></head>
<body><p>||html_text||product|| ||html_text||version|| is serving pages.</p></body></html>
