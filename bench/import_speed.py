#!/usr/bin/env python3
"""Bulk-load speed in one run, entries per second, of the same generated
LDIF (bench/gen_ldif.py) loaded four ways:

  kestrune -import    the console IMPORT through the command line's -import
  kestrune ldapadd    ldapadd -c as the administrator over LDAP
  slapd slapadd -q    the offline load into an empty back-mdb
  slapd ldapadd       ldapadd -c as the rootdn into the running slapd

Each Kestrune load starts from an empty work area of its own; slapd runs
through tests/interop/slapd_harness.py, as in bench/run.sh. The work areas
live on tmpfs (/dev/shm) unless --disk is given, so that both servers pay
the same for flushes. Every server is stopped when the run ends.

  bench/import_speed.py                    # 100,000 people
  bench/import_speed.py --entries 10000 --disk
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench_common import ADMIN, SUFFIX, generate_ldif, load_arguments, timed, use_tmpfs_unless


def split_ldif(path, top, rest):
    """The suffix record into `top`, the others into `rest`; how many are in rest."""
    with open(path) as f:
        records = f.read().strip("\n").split("\n\n")
    with open(top, "w") as f:
        f.write(records[0] + "\n")
    with open(rest, "w") as f:
        f.write("\n\n".join(records[1:]) + "\n")
    return len(records) - 1


def ldapadd(uri, password_file, ldif, timeout):
    seconds, done = timed(["/usr/bin/ldapadd", "-c", "-x", "-H", uri, "-D", ADMIN, "-y", password_file, "-f", ldif],
                          text=True, timeout=timeout)
    refused = done.stderr.count("ldap_add:")
    return seconds, refused, [line for line in done.stderr.splitlines() if line.startswith("ldap_add:")][:1]


def wait_until_ready(port, password_file):
    """The port opens before the data manager has made the base entry; the
    clock starts once the base answers."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        found = subprocess.run(["/usr/bin/ldapsearch", "-x", "-H", "ldap://127.0.0.1:%d" % port, "-D", ADMIN, "-y",
                                password_file, "-s", "base", "-b", SUFFIX, "1.1"], capture_output=True)
        if found.returncode == 0:
            return
        time.sleep(0.1)
    raise RuntimeError("Kestrune on port %d never answered for %s" % (port, SUFFIX))


def kestrune_area(harness, password, with_console, extra):
    modules = [("ldap", "3600 100 LDAP")]
    if with_console:
        modules.append(("manager", "3600 4 Manager 127.0.0.1"))
    settings = {"base_dn": SUFFIX, "log_level": "error", "managers_password": password}
    settings.update(extra)
    return harness.WorkArea(settings=settings,
                            user_lines=["%s:%s:*:ALL,HIDDEN255" % (ADMIN, password),
                                        "manager:%s:*:ALL,HIDDEN255" % password], modules=modules)


def main():
    parser = load_arguments(__doc__)
    parser.add_argument("--profile", metavar="FILE", help="record the server during -import with perf into FILE")
    parser.add_argument("--setting", action="append", default=[], metavar="NAME=VALUE",
                        help="an extra kestrune.ini setting for both Kestrune loads (repeatable)")
    parser.add_argument("--only", choices=["kestrune", "slapd"], help="run one server's loads only")
    args = parser.parse_args()
    extra = dict(item.split("=", 1) for item in args.setting)
    os.environ["KESTRUNE_BINARY"] = args.kestrune
    use_tmpfs_unless(args.disk)
    import kestrune_harness as harness
    import slapd_harness

    base = tempfile.mkdtemp(prefix="kestrune-import-bench-")
    servers = []
    try:
        password = os.urandom(12).hex()
        password_file = os.path.join(base, "admin.pw")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(password)
        data = os.path.join(base, "data.ldif")
        generate_ldif(data, args.entries)
        top, rest = os.path.join(base, "top.ldif"), os.path.join(base, "rest.ldif")
        count = split_ldif(data, top, rest)
        limit = 120 + count // 50
        rows = []

        def row(name, seconds, refused, note=""):
            rows.append((name, seconds, refused, note))
            print("== %s: %.1f s, %d refused %s" % (name, seconds, refused, note), file=sys.stderr)

        if args.only != "slapd":
            # Kestrune through its own import: the console's IMPORT as -import runs it.
            work = kestrune_area(harness, password, True, extra)
            server = harness.Server(work)
            servers.append((server, work))
            server.start(wait_for=None)
            server.wait_for_port(work.ports["manager"], timeout=60)
            wait_until_ready(work.ports["ldap"], password_file)
            shutil.copy(rest, work.file("rest.ldif"))
            if args.profile:
                profile = subprocess.Popen(["perf", "record", "--call-graph", os.environ.get("PERF_CALL_GRAPH", "fp"), "-o", args.profile, "-p", str(server.process.pid)],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seconds, done = timed([args.kestrune, "-path", ".", "-import", work.file("rest.ldif")], cwd=work.path,
                                  text=True, timeout=limit)
            if args.profile:
                profile.send_signal(2)
                profile.wait(timeout=60)
            failed = [line for line in done.stdout.splitlines() if line.strip().endswith("Records failed")]
            row("kestrune -import", seconds, int(failed[-1].split()[0]) if failed else -1,
                "" if done.returncode == 0 else "(exit %d)" % done.returncode)
            server.stop()

            work = kestrune_area(harness, password, False, extra)
            server = harness.Server(work)
            servers.append((server, work))
            server.start(wait_for=None)
            wait_until_ready(work.ports["ldap"], password_file)
            seconds, refused, first = ldapadd("ldap://127.0.0.1:%d" % work.ports["ldap"], password_file, rest, limit)
            row("kestrune ldapadd", seconds, refused, " ".join(first))
            server.stop()

        if args.only != "kestrune":
            folder = os.path.join(base, "slapd")
            slapd_harness.write_config(folder, SUFFIX, ADMIN, slapd_harness.ssha(password))
            seconds, done = timed([slapd_harness.SLAPADD, "-q", "-f", os.path.join(folder, "slapd.conf"), "-l", data],
                                  text=True, timeout=limit)
            # slapadd also loads the suffix entry: count it in its rate.
            row("slapd slapadd -q", seconds * count / (count + 1), 0 if done.returncode == 0 else -1)
            shutil.rmtree(folder)

            slapd = slapd_harness.Slapd(SUFFIX, ADMIN, password)
            servers.append((slapd, None))
            slapd.start()
            subprocess.run(["/usr/bin/ldapadd", "-x", "-H", slapd.uri, "-D", ADMIN, "-y", password_file, "-f", top],
                           capture_output=True, timeout=60)
            seconds, refused, first = ldapadd(slapd.uri, password_file, rest, limit)
            row("slapd ldapadd", seconds, refused, " ".join(first))
            slapd.stop()

        storage = "disk" if args.disk or tempfile.gettempdir() != "/dev/shm" else "tmpfs (/dev/shm)"
        print("Bulk load of %d entries (%s, %d cores)" % (count, storage, os.cpu_count()))
        print("%-20s %10s %12s %8s" % ("load", "seconds", "entries/s", "refused"))
        for name, seconds, refused, note in rows:
            print("%-20s %10.1f %12.0f %8d %s" % (name, seconds, count / seconds if seconds > 0 else 0, refused, note))
        return 0
    finally:
        for server, work in servers:
            server.stop()
            if work is not None:
                work.remove()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
