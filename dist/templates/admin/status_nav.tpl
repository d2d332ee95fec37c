<nav class="status" aria-label="Server pages">
<a href="||cgi||?cmd=status||tq||"||ifequal||status_page||status|| aria-current="page"||endif||>Connections</a>
<a href="||cgi||?cmd=ip_limit||tq||"||ifequal||status_page||ip_limit|| aria-current="page"||endif||>Address limits</a>
<a href="||cgi||?cmd=threads||tq||"||ifequal||status_page||threads|| aria-current="page"||endif||>Threads</a>
<a href="||cgi||?cmd=mutex||tq||"||ifequal||status_page||mutex|| aria-current="page"||endif||>Locks</a>
<a href="||cgi||?cmd=memory||tq||"||ifequal||status_page||memory|| aria-current="page"||endif||>Memory and bins</a>
<a href="||cgi||?cmd=schema||tq||"||ifequal||status_page||schema|| aria-current="page"||endif||>Schema</a>
<a href="||cgi||?cmd=dynamic||tq||"||ifequal||status_page||dynamic|| aria-current="page"||endif||>Dynamic entries</a>
<a href="||cgi||?cmd=replicate||tq||"||ifequal||status_page||replicate|| aria-current="page"||endif||>Replication</a>
<a href="||cgi||?cmd=rep_grab||tq||"||ifequal||status_page||rep_grab|| aria-current="page"||endif||>Replica grab</a>
<a href="||cgi||?cmd=backup||tq||"||ifequal||status_page||backup|| aria-current="page"||endif||>Backups</a>
<a href="||cgi||?cmd=crc||tq||"||ifequal||status_page||crc|| aria-current="page"||endif||>Checksums</a>
<a href="||cgi||?cmd=log||tq||"||ifequal||status_page||log|| aria-current="page"||endif||>Log</a>
</nav>
