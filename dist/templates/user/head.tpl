||ifdef||utoken||||define||tq||(&amp;utoken=||href_text||utoken||)||||else||||define||tq||||||endif||
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>||html_text||page_title|| - Kestrune</title>
<link rel="stylesheet" href="/kestrune.css">
||ifdef||page_style||<link rel="stylesheet" href="||html_text||page_style||">||endif||
</head><body>
<header class="top">
<a class="brand" href="||cgi||?cmd=tpl_show&amp;page=main.tpl||tq||">Kestrune</a>
<nav aria-label="Main">
||ifdef||base_dn||<a href="||cgi||?cmd=list&amp;tree_start=||href_text||base_dn||||tq||">Tree</a>
<a href="||cgi||?cmd=search&amp;dn=||href_text||base_dn||||tq||">Search</a>||endif||
||ifdef||allow_admin||<a href="||cgi||?cmd=status||tq||">Server</a>
||endif||||ifdef||utoken||<a href="||cgi||?cmd=setup||tq||">Setup</a>
<a href="||cgi||?cmd=login">Log out</a>||else||<a href="||cgi||?cmd=login">Log in</a>||endif||
</nav>
<span class="who">||ifdef||username||Logged in as ||html_text||username||||else||Guest||endif||</span>
</header>
<main>
||ifdef||error||<p class="error" role="alert">||error||</p>||endif||
||ifdef||msg||<p class="msg" role="status">||msg||</p>||endif||
