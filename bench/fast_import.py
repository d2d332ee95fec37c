#!/usr/bin/env python3
"""Offline load of the benchmark directory: kestrune -fastimport beside
slapadd -q into slapd's back-mdb, in the same run, on the same LDIF.

Writes the directory with bench/gen_ldif.py (default 100,000 people), loads
it into an empty Kestrune work area (a copy of dist/) with
`kestrune -fastimport <file> -yes -nostart` and into an empty back-mdb with
`slapadd -q` (the core, cosine, inetorgperson and nis schemas, equality
indexes on objectClass, uid, cn and mail, as bench/run.sh), each under
/usr/bin/time -v, and prints entries per second, wall seconds and the peak
resident memory of each. Work areas live on tmpfs (/dev/shm) unless --disk.

Usage: bench/fast_import.py [--entries N] [--kestrune BINARY] [--disk]
       [--perf FILE]   (also record the Kestrune run with perf record -g)
"""
import os
import re
import shutil
import subprocess
import tempfile
import time

from bench_common import ADMIN, ROOT, SUFFIX, generate_ldif, load_arguments, say, use_tmpfs_unless

os.environ.setdefault("KESTRUNE_BINARY", os.path.join(ROOT, "build", "kestrune"))
import kestrune_harness as harness  # noqa: E402
import slapd_harness  # noqa: E402

ADMIN_PW = "bench-admin-pw"
TIME = "/usr/bin/time"


def timed_with_peak(command, cwd=None):
    """Runs `command` under /usr/bin/time -v: (seconds, peak RSS in kB, output)."""
    start = time.monotonic()
    done = subprocess.run([TIME, "-v"] + command, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace")
    seconds = time.monotonic() - start
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
    if done.returncode != 0 or not peak:
        raise SystemExit("%s failed (%d):\n%s\n%s" % (command[0], done.returncode, done.stdout[-3000:],
                                                      done.stderr[-3000:]))
    return seconds, int(peak.group(1)), done.stdout


def kestrune_figures(binary, ldif, perf):
    work = harness.WorkArea(settings={"base_dn": SUFFIX, "log_level": "error"},
                            user_lines=["manager:%s:*:ALL,HIDDEN255" % slapd_harness.ssha(ADMIN_PW)],
                            modules=[("ldap", "3600 20 LDAP")])
    try:
        say("Kestrune: -fastimport")
        command = [binary, "-path", ".", "-fastimport", ldif, "-yes", "-nostart"]
        seconds, peak, output = timed_with_peak(command, cwd=work.path)
        if "Phase 5: Write All bins out to disk" not in output or re.search(r"Failed to|NOT OK|Import Errors|Bin Errors|will not be saved", output):
            raise SystemExit("fast import did not complete:\n" + output[-3000:])
        if perf:
            say("Kestrune: -fastimport again under perf record (into a fresh work area)")
            shutil.rmtree(work.file("bins"), ignore_errors=True)
            for name in os.listdir(work.file("schema")):
                if ".id" in name:
                    os.remove(work.file("schema", name))
            subprocess.run(["perf", "record", "-g", "-o", os.path.abspath(perf), "--"] + command, cwd=work.path,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        return seconds, peak
    finally:
        work.remove()


def slapd_figures(ldif):
    directory = tempfile.mkdtemp(prefix="kestrune_bench_slapadd_")
    try:
        config = slapd_harness.write_config(directory, SUFFIX, ADMIN, slapd_harness.ssha(ADMIN_PW))
        say("slapd: slapadd -q")
        seconds, peak, _ = timed_with_peak([slapd_harness.SLAPADD, "-q", "-f", config, "-l", ldif])
        return seconds, peak
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = load_arguments(__doc__)
    parser.add_argument("--perf", help="perf.data file for a second, profiled Kestrune run")
    args = parser.parse_args()
    subprocess.run([os.path.join(ROOT, "scripts", "ensure_packages.sh"), "slapd", "time"], check=False,
                   stdout=subprocess.DEVNULL)
    use_tmpfs_unless(args.disk)
    ldif = os.path.join(tempfile.gettempdir(), "kestrune_bench_fastimport_%d.ldif" % os.getpid())
    try:
        generate_ldif(ldif, args.entries)
        with open(ldif, "rb") as f:
            entries = sum(1 for line in f if line.startswith(b"dn:"))
        ldif_mb = os.path.getsize(ldif) / 1e6
        k_seconds, k_peak = kestrune_figures(os.path.abspath(args.kestrune), ldif, args.perf)
        s_seconds, s_peak = slapd_figures(ldif)
    finally:
        if os.path.exists(ldif):
            os.remove(ldif)
    print("Offline load, %d entries (%d people, LDIF %.1f MB), work areas in %s" % (
        entries, args.entries, ldif_mb, tempfile.gettempdir()))
    print("| | seconds | entries/s | peak RSS |")
    print("|---|---|---|---|")
    for name, seconds, peak in (("kestrune -fastimport", k_seconds, k_peak), ("slapadd -q (back-mdb)", s_seconds, s_peak)):
        print("| %s | %.2f | %.0f | %.1f MB |" % (name, seconds, entries / seconds, peak / 1024))
    print("(Kestrune / slapadd speed: %.2f)" % (s_seconds / k_seconds))


if __name__ == "__main__":
    main()
