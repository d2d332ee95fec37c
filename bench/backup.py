#!/usr/bin/env python3
"""Whole backup and restore of a directory, Kestrune beside slapd.

Loads the benchmark directory (bench/gen_ldif.py, default 100,000 people)
into Kestrune with ldapadd, then times
  - BACKUP NOW through the manager console (store read-only, bins, schema
    and day files packed into bins.compress, schema.compress, ldif.compress
    with their SHA-256 manifest),
  - the restore of that backup (kestrune -restore_to <folder> <a time after
    every change>: manifest check, unpack beside the live data, swap, store
    load),
next to slapcat | gzip and slapadd -q of the same LDIF on slapd, and
  - the archive block coder alone (bench/archive_speed) over the bin files.
Prints one table (MB/s are of the input: the bin files for Kestrune, the
LDIF for slapd). Usage: bench/backup.py [--entries N] [--kestrune BINARY]
"""
import os
import shutil
import subprocess
import tempfile
import time

from bench_common import ADMIN, ROOT, SUFFIX, generate_ldif, load_arguments, say, timed, use_tmpfs_unless

os.environ.setdefault("KESTRUNE_BINARY", os.path.join(ROOT, "build", "kestrune"))
import kestrune_harness as harness  # noqa: E402
import slapd_harness  # noqa: E402

ADMIN_PW = "bench-admin-pw"
CONSOLE_PW = "bench-console-pw"
SLAPCAT = "/usr/sbin/slapcat"


def tree_bytes(path, allocated=False):
    """Bytes of the files below `path`; with `allocated` the space they take
    (an mdb file is a sparse map far larger than its data)."""
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            info = os.stat(os.path.join(folder, name))
            total += info.st_blocks * 512 if allocated else info.st_size
    return total


def kestrune_figures(binary, ldif, entries):
    os.environ["KESTRUNE_BINARY"] = binary
    work = harness.WorkArea(settings={"base_dn": SUFFIX, "backup_ldif_file": "./backup/",
                                      "managers_password": CONSOLE_PW, "backup_grace_seconds": "0"},
                            user_lines=["%s:%s:*:ALL,HIDDEN255" % (ADMIN, ADMIN_PW)],
                            modules=[("ldap", "3600 20 LDAP"), ("manager", "3600 2 Manager 127.0.0.1")])
    server = harness.Server(work, binary=binary)
    try:
        server.start()
        url = "ldap://127.0.0.1:%d" % work.ports["ldap"]
        say("Kestrune: loading %d people with ldapadd" % entries)
        load_seconds, done = timed(["/usr/bin/ldapadd", "-c", "-x", "-H", url, "-D", ADMIN, "-w", ADMIN_PW,
                                    "-f", ldif])
        # The suffix entry exists from the start; any other refusal is fatal.
        errors = [line for line in done.stderr.decode().splitlines() if line.startswith("ldap_add:")]
        if len(errors) > 1:
            raise SystemExit("ldapadd failed: %s" % done.stderr.decode()[-2000:])
        console = harness.connect_console(work.ports["manager"], timeout=600)
        assert console.ask("LOGIN " + CONSOLE_PW) == ["+OK Logged In"]
        bins = tree_bytes(work.file("bins"))
        day_files = sum(os.path.getsize(os.path.join(work.file("backup"), f))
                        for f in os.listdir(work.file("backup")) if f.endswith(".ldif"))
        say("Kestrune: BACKUP NOW (backup_grace_seconds 0: the read-only pause is not timed)")
        start = time.monotonic()
        reply = console.ask("BACKUP NOW")
        backup_seconds = time.monotonic() - start
        if not reply[-1].startswith("+OK Backup made: "):
            raise SystemExit("backup failed: %s" % reply)
        folder = reply[-1][len("+OK Backup made: "):]
        folder_path = os.path.join(work.path, folder)
        archives = {name: os.path.getsize(os.path.join(folder_path, name))
                    for name in ("bins.compress", "schema.compress", "ldif.compress")}
        console.close()
        server.stop()
        say("Kestrune: restore of that backup (-restore_to)")
        restore_seconds, done = timed([binary, "-path", ".", "-restore_to", os.path.basename(folder),
                                       "2099-01-01 00:00:00"], cwd=work.path)
        if done.returncode != 0:
            raise SystemExit("restore failed: %s" % done.stdout.decode()[-2000:])
        speed = os.path.join(tempfile.gettempdir(), "kestrune_archive_speed_%d" % os.getpid())
        subprocess.run(["g++", "-O2", "-std=c++20", "-I", ROOT, os.path.join(ROOT, "bench/archive_speed/archive_speed.cpp"),
                        os.path.join(ROOT, "exchange/archive_coder.cpp"), "-o", speed], check=True)
        bin_files = [os.path.join(folder_, name) for folder_, _, files in os.walk(work.file("bins")) for name in files]
        coder = subprocess.run([speed] + bin_files, capture_output=True, text=True, check=True).stdout.split()
        os.remove(speed)
        return {"load": load_seconds, "bins": bins, "day_files": day_files, "backup": backup_seconds,
                "archives": archives, "restore": restore_seconds,
                "encode": float(coder[0]), "decode": float(coder[1]), "ratio": float(coder[2])}
    finally:
        server.stop()
        work.remove()


def slapd_figures(ldif):
    directory = tempfile.mkdtemp(prefix="kestrune_bench_slapd_")
    try:
        config = slapd_harness.write_config(directory, SUFFIX, ADMIN, slapd_harness.ssha(ADMIN_PW))
        say("slapd: slapadd -q")
        add_seconds, done = timed([slapd_harness.SLAPADD, "-q", "-f", config, "-l", ldif])
        if done.returncode != 0:
            raise SystemExit("slapadd failed: %s" % done.stderr.decode()[-2000:])
        say("slapd: slapcat | gzip")
        out = os.path.join(directory, "dump.ldif.gz")
        start = time.monotonic()
        subprocess.run("%s -f %s | gzip > %s" % (SLAPCAT, config, out), shell=True, check=True)
        cat_seconds = time.monotonic() - start
        return {"slapadd": add_seconds, "slapcat": cat_seconds, "gzip_bytes": os.path.getsize(out),
                "mdb": tree_bytes(os.path.join(directory, "db"), allocated=True)}
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = load_arguments(__doc__)
    args = parser.parse_args()
    use_tmpfs_unless(args.disk)
    ldif = os.path.join(tempfile.gettempdir(), "kestrune_bench_backup_%d.ldif" % os.getpid())
    try:
        generate_ldif(ldif, args.entries)
        ldif_bytes = os.path.getsize(ldif)
        k = kestrune_figures(os.path.abspath(args.kestrune), ldif, args.entries)
        s = slapd_figures(ldif)
    finally:
        if os.path.exists(ldif):
            os.remove(ldif)
    mb = 1e6
    print("Whole backup and restore, %d people (LDIF %.1f MB), work areas in %s" % (
        args.entries, ldif_bytes / mb, tempfile.gettempdir()))
    print("| | seconds | MB/s | output |")
    print("|---|---|---|---|")
    packed = sum(k["archives"].values())
    print("| Kestrune BACKUP NOW (bins %.1f MB, day files %.1f MB) | %.2f | %.1f | %.1f MB (%s) |" % (
        k["bins"] / mb, k["day_files"] / mb, k["backup"], (k["bins"] + k["day_files"]) / mb / max(k["backup"], 1e-9),
        packed / mb, ", ".join("%s %.1f MB" % (n, b / mb) for n, b in k["archives"].items())))
    print("| slapcat \\| gzip | %.2f | %.1f | %.1f MB |" % (s["slapcat"], ldif_bytes / mb / s["slapcat"],
                                                        s["gzip_bytes"] / mb))
    print("| Kestrune restore (-restore_to: verify, unpack, swap, load) | %.2f | %.1f | bins %.1f MB |" % (
        k["restore"], (k["bins"] + k["day_files"]) / mb / k["restore"], k["bins"] / mb))
    print("| slapadd -q | %.2f | %.1f | mdb %.1f MB |" % (s["slapadd"], ldif_bytes / mb / s["slapadd"], s["mdb"] / mb))
    print("| archive coder alone over the bin files | encode %.0f MB/s | decode %.0f MB/s | ratio %.3f |" % (
        k["encode"], k["decode"], k["ratio"]))
    print("(Kestrune online load for reference: %.1f s with ldapadd)" % k["load"])


if __name__ == "__main__":
    main()
