#!/usr/bin/env python3
"""Prints the benchmark table from the records bench/run.sh collects, one
record a line of shell-quoted key=value words whose first word is its kind:

  info     key=... value=...
  result   server=S workload=W ok= errors= first_error= ops_per_s= p99_us= error_text= cpu_us=
  missing  server=S workload=W reason=...        (no figure: server down, driver failed)
  load     server=S kind=online|offline entries= seconds= errors= first_error= reason=
  memory   server=S vmhwm_kb=
  startup  server=S seconds= reason=                  (restart to the first answer)

cpu_us is the server's CPU time (user + system) over the workload, so CPU
per operation is cpu_us / ok: what a request costs the server, apart from how
many cores the machine lends it.

A failed workload shows as "n/a (error 53)" with the reason in the notes
below the table, so a server that lacks an operation is visible at a glance.

Exit status 1 when the harness itself failed: a slapd figure is missing (the
reference must answer every workload) or the driver gave no result for either
server. Kestrune's failures are figures of the table, not harness failures.
"""
import shlex
import sys

SERVERS = ("kestrune", "slapd")
LABELS = {"kestrune": "Kestrune", "slapd": "slapd"}
WORKLOADS = [
    ("read", "base-object read"),
    ("search", "subtree eq (uid=)"),
    ("account", "account (&(oc=)(uid=))"),
    ("substring", "substring (cn=*N*)"),
    ("compare", "compare mail"),
    ("bind", "bind random user"),
    ("onelevel", "one-level 1000 list"),
    ("modify", "modify-replace"),
    ("adddel", "add then delete"),
    ("churn", "connect-bind-unbind"),
]
WRONG_ANSWER = -1000


def read_records(path):
    records = []
    with open(path) as f:
        for line in f:
            words = shlex.split(line)
            if not words:
                continue
            fields = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            records.append((words[0], fields))
    return records


def error_label(code):
    code = int(code)
    return "wrong answer" if code == WRONG_ANSWER else "error %d" % code


class Table:
    def __init__(self, records):
        self.info = {}
        self.results = {}
        self.loads = {}
        self.memory = {}
        self.startup = {}
        self.notes = []
        for kind, f in records:
            if kind == "info":
                self.info[f.get("key", "")] = f.get("value", "")
            elif kind in ("result", "missing"):
                self.results[(f["server"], f["workload"])] = (kind, f)
            elif kind == "load":
                self.loads[(f["server"], f["kind"])] = f
            elif kind == "memory":
                self.memory[f["server"]] = f
            elif kind == "startup":
                self.startup[f["server"]] = f

    def harness_faults(self):
        faults = []
        for (server, workload), (kind, f) in sorted(self.results.items()):
            if kind == "missing" and (server == "slapd" or f.get("reason") == "driver failed"):
                faults.append("%s %s: %s" % (LABELS[server], workload, f.get("reason", "")))
            elif kind == "result" and server == "slapd" and int(f["ok"]) == 0:
                faults.append("slapd %s: no request succeeded (%s)" % (workload, f.get("error_text", "")))
        online = self.loads.get(("slapd", "online"))
        if online is None or online.get("reason"):
            faults.append("slapd online load: %s" % (online or {}).get("reason", "not run"))
        return faults

    def note(self, text):
        self.notes.append(text)
        return len(self.notes)

    def workload_cells(self, server, workload, label):
        """(rate text, p99 text, rate number or None, CPU/op text, CPU/op us or None)"""
        kind, f = self.results.get((server, workload), ("missing", {"reason": "not run"}))
        if kind == "missing":
            return "n/a (%s)" % f.get("reason", "not run"), "-", None, "-", None
        ok, errors = int(f["ok"]), int(f["errors"])
        if ok == 0:
            code = int(f.get("first_error", "0"))
            if code == 0:
                return "n/a (no answer)", "-", None, "-", None
            n = self.note("%s %s: %s" % (LABELS[server], label, f.get("error_text", "")))
            return "n/a (%s) [%d]" % (error_label(code), n), "-", None, "-", None
        rate = float(f["ops_per_s"])
        text = "%.0f" % rate
        if errors or int(f.get("stuck", "0")):
            n = self.note("%s %s: %d of %d requests failed, first: %s%s" % (
                LABELS[server], label, errors, ok + errors, f.get("error_text", ""),
                "; %s threads stuck" % f["stuck"] if int(f.get("stuck", "0")) else ""))
            text += " [%d]" % n
        p99 = int(f["p99_us"])
        cpu = int(f["cpu_us"]) / ok if f.get("cpu_us") else None
        cpu_text = "-" if cpu is None else ("%.1f" % cpu if cpu < 100 else "%.0f" % cpu)
        return text, ("%.2f ms" % (p99 / 1000.0)) if p99 >= 0 else "-", rate, cpu_text, cpu

    def load_cells(self, server, kind):
        f = self.loads.get((server, kind))
        if f is None:
            return "n/a", "-", None
        if f.get("reason"):
            return "n/a (%s)" % f["reason"], "-", None
        entries, seconds, errors = int(f["entries"]), float(f["seconds"]), int(f.get("errors", "0"))
        if errors >= entries:
            return "n/a (%s)" % error_label(f.get("first_error", "0")), "-", None
        rate = (entries - errors) / seconds if seconds > 0 else 0.0
        text = "%.0f" % rate
        if errors:
            n = self.note("%s %s load: %d of %d entries refused, first: %s" % (
                LABELS[server], kind, errors, entries, error_label(f.get("first_error", "0"))))
            text += " [%d]" % n
        return text, "%.1f s" % seconds, rate

    def memory_kb(self):
        out = []
        for server in SERVERS:
            f = self.memory.get(server)
            out.append(int(f["vmhwm_kb"]) if f and f.get("vmhwm_kb") else None)
        return out

    def render(self):
        head = ("workload", "Kestrune ops/s", "slapd ops/s", "ratio", "Kestrune CPU/op us", "slapd CPU/op us",
                "CPU ratio", "Kestrune p99", "slapd p99")
        rows = []
        for workload, label in WORKLOADS:
            if not any((s, workload) in self.results for s in SERVERS):
                continue
            k = self.workload_cells("kestrune", workload, label)
            s = self.workload_cells("slapd", workload, label)
            rows.append((label, k[0], s[0], ratio(k[2], s[2]), k[3], s[3], ratio(s[4], k[4]), k[1], s[1]))
        for kind, label in (("online", "LDIF load, ldapadd"), ("offline", "LDIF load, offline")):
            if not any((srv, kind) in self.loads for srv in SERVERS):
                continue
            k = self.load_cells("kestrune", kind)
            s = self.load_cells("slapd", kind)
            rows.append((label + " (entries/s; total)", k[0], s[0], ratio(k[2], s[2]), "", "", "", k[1], s[1]))
        mem = []
        for server in SERVERS:
            f = self.memory.get(server)
            mem.append("%.1f MiB" % (int(f["vmhwm_kb"]) / 1024.0) if f and f.get("vmhwm_kb") else "n/a")
        rows.append(("peak memory (VmHWM)", mem[0], mem[1], ratio(*self.memory_kb()), "", "", "", "", ""))
        starts = []
        for server in SERVERS:
            f = self.startup.get(server)
            if f is None:
                starts.append(("n/a", None))
            elif f.get("reason"):
                starts.append(("n/a (%s)" % f["reason"], None))
            else:
                starts.append(("%.2f s" % float(f["seconds"]), float(f["seconds"])))
        if self.startup:
            rows.append(("start to first answer", starts[0][0], starts[1][0], ratio(starts[0][1], starts[1][1]),
                         "", "", "", "", ""))
        widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
        out = []
        for key in ("machine", "data", "settings", "answers"):
            if key in self.info:
                out.append("%-9s %s" % (key + ":", self.info[key]))
        out.append("")
        fmt = "  ".join("%-" + str(w) + "s" if i == 0 else "%" + str(w) + "s" for i, w in enumerate(widths))
        out.append(fmt % head)
        out.append("  ".join("-" * w for w in widths))
        for r in rows:
            out.append(fmt % r)
        out.append("")
        out.append("ratio = Kestrune / slapd throughput (above 1.0: Kestrune is faster; for memory and "
                   "start-up, Kestrune / slapd: below 1.0 is better);")
        out.append("CPU/op = server CPU time (user + system) per request; CPU ratio = slapd / Kestrune "
                   "(above 1.0: Kestrune costs less); p99 = 99th percentile latency of one request.")
        for i, text in enumerate(self.notes, 1):
            out.append("[%d] %s" % (i, text))
        return "\n".join(out)


def ratio(k, s):
    if k is None or s is None or s <= 0:
        return "-"
    return "%.2f" % (k / s)


def main():
    if len(sys.argv) != 2:
        print("usage: report.py RECORDS_FILE", file=sys.stderr)
        return 2
    table = Table(read_records(sys.argv[1]))
    print(table.render())
    faults = table.harness_faults()
    for fault in faults:
        print("HARNESS FAULT: %s" % fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
