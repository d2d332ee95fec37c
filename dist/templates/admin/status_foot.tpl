<script src="/sortable.js"></script>
||include||foot.tpl||
