// Click a column heading of a table with class "sortable" to sort its rows
// by that column; click again to reverse. Numbers sort as numbers.
document.querySelectorAll("table.sortable").forEach(function (table) {
  table.querySelectorAll("thead th").forEach(function (heading, column) {
    heading.addEventListener("click", function () {
      var up = heading.getAttribute("aria-sort") !== "ascending";
      table.querySelectorAll("thead th").forEach(function (h) { h.removeAttribute("aria-sort"); });
      heading.setAttribute("aria-sort", up ? "ascending" : "descending");
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      var key = function (row) { var cell = row.cells[column]; return cell ? cell.textContent.trim() : ""; };
      rows.sort(function (a, b) {
        var x = key(a), y = key(b), number = /^-?\d+(\.\d+)?$/;
        var order = number.test(x) && number.test(y) ? parseFloat(x) - parseFloat(y) : x < y ? -1 : x > y ? 1 : 0;
        return up ? order : -order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
});
