#!/usr/bin/env python3
"""Runs OpenLDAP's slapd as a comparison peer: a throwaway slapd.conf in a
folder of its own (back-mdb, the schemas from /etc/ldap/schema, the given
administrator as rootdn), started as the current user on a loopback port.

The one copy of this set-up, used by the interop tests (the Slapd class)
and by bench/run.sh (the command line below), so that both compare Kestrune
with the same slapd.

Command line (for shell scripts that manage the process themselves):
  slapd_harness.py config --dir D --suffix S --rootdn DN --rootpw-file F
                          [--index "uid,cn,mail eq"]... [--overlay sssvlv]...
      writes D/slapd.conf and an empty D/db; the password is read from F and
      stored salted, never put on a command line
  slapd_harness.py serve --dir D --uri URI
      becomes slapd (exec, so the caller's $! is slapd's own process id),
      in the foreground, on URI
"""
import argparse
import base64
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from kestrune_harness import forget_at_exit, free_port, stop_at_exit, terminate

SLAPD = "/usr/sbin/slapd"
SLAPADD = "/usr/sbin/slapadd"
SCHEMA_DIR = "/etc/ldap/schema"
MODULE_DIR = "/usr/lib/ldap"
SCHEMAS = ("core", "cosine", "inetorgperson", "nis")
INDEXES = ("objectClass eq", "uid,cn,mail eq")
# The memory map must hold the whole database (100,000 people need ~1 GB);
# it is only reserved address space, not memory.
MAP_SIZE = 8 * 1024 * 1024 * 1024


def available():
    """Why slapd cannot run here, or None when it can."""
    if not os.access(SLAPD, os.X_OK):
        return "%s is not installed (Debian package slapd)" % SLAPD
    for name in SCHEMAS:
        if not os.path.exists(os.path.join(SCHEMA_DIR, name + ".schema")):
            return "%s/%s.schema is missing" % (SCHEMA_DIR, name)
    if not has_module("back_mdb"):
        return "back_mdb is missing from %s" % MODULE_DIR
    return None


def has_module(name):
    return os.path.exists(os.path.join(MODULE_DIR, name + ".so")) or \
        os.path.exists(os.path.join(MODULE_DIR, name + ".la"))


def ssha(password):
    """The salted SHA-1 form slapd accepts as rootpw, so no clear password
    lands in the configuration file."""
    if isinstance(password, str):
        password = password.encode()
    salt = os.urandom(8)
    return "{SSHA}" + base64.b64encode(hashlib.sha1(password + salt).digest() + salt).decode()


def write_config(directory, suffix, rootdn, rootpw_hash, indexes=INDEXES, overlays=(), size_limit="unlimited"):
    """Writes directory/slapd.conf (mode 600) and an empty directory/db;
    returns the configuration's path. `size_limit` caps the entries of a
    search for everyone but the rootdn."""
    os.makedirs(os.path.join(directory, "db"), exist_ok=True)
    modules = ["back_mdb"] + [name for name in overlays]
    lines = ["# Throwaway configuration of a comparison slapd; removed with its folder."]
    lines += ["include %s/%s.schema" % (SCHEMA_DIR, name) for name in SCHEMAS]
    lines += [
        "pidfile %s/slapd.pid" % directory,
        "argsfile %s/slapd.args" % directory,
        "modulepath %s" % MODULE_DIR,
    ]
    lines += ["moduleload %s" % name for name in modules]
    lines += [
        "loglevel 0",
        "sizelimit %s" % size_limit,
        "database mdb",
        "maxsize %d" % MAP_SIZE,
        'suffix "%s"' % suffix,
        'rootdn "%s"' % rootdn,
        "rootpw %s" % rootpw_hash,
        "directory %s/db" % directory,
    ]
    lines += ["index %s" % index for index in indexes]
    lines += ["overlay %s" % name for name in overlays]
    path = os.path.join(directory, "slapd.conf")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def command(directory, uri):
    """slapd in the foreground (-d 0 keeps it attached and quiet) on uri."""
    return [SLAPD, "-f", os.path.join(directory, "slapd.conf"), "-h", uri, "-d", "0"]


class Slapd:
    """One slapd in a temporary folder; stop() removes the folder too.

    A port taken between choosing it and slapd binding it (another test
    running beside this one) makes slapd exit at once; start() then tries a
    new port.
    """

    def __init__(self, suffix, rootdn, rootpw, indexes=INDEXES, overlays=(), size_limit="unlimited"):
        self.suffix = suffix
        self.size_limit = size_limit
        self.rootdn = rootdn
        self.rootpw = rootpw
        self.indexes = tuple(indexes)
        self.overlays = tuple(overlays)
        self.directory = None
        self.process = None
        self.port = None
        self.uri = None

    def start(self, timeout=30, attempts=3):
        self.directory = tempfile.mkdtemp(prefix="kestrune_slapd_")
        os.chmod(self.directory, 0o700)
        write_config(self.directory, self.suffix, self.rootdn, ssha(self.rootpw), self.indexes, self.overlays,
                     self.size_limit)
        stop_at_exit(self)
        for _ in range(attempts):
            self.port = free_port()
            self.uri = "ldap://127.0.0.1:%d" % self.port
            with open(os.path.join(self.directory, "slapd.out"), "w") as out:
                self.process = subprocess.Popen(command(self.directory, self.uri), stdout=out,
                                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            if self._wait_for_port(timeout):
                return self
            if self.process.poll() is None:
                break
        text = self.output()
        self.stop()
        raise RuntimeError("slapd did not start listening:\n" + text[-2000:])

    def _wait_for_port(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def output(self):
        try:
            with open(os.path.join(self.directory, "slapd.out"), errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def stop(self, timeout=15):
        """SIGTERM, then SIGKILL after `timeout`; removes the folder."""
        if self.process is not None:
            terminate(self.process, timeout)
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None
        forget_at_exit(self)


def main(argv):
    parser = argparse.ArgumentParser(description="Throwaway slapd for comparisons with Kestrune.")
    sub = parser.add_subparsers(dest="action", required=True)
    config = sub.add_parser("config", help="write DIR/slapd.conf and an empty DIR/db")
    config.add_argument("--dir", required=True)
    config.add_argument("--suffix", required=True)
    config.add_argument("--rootdn", required=True)
    config.add_argument("--rootpw-file", required=True, help="file holding the administrator's password")
    config.add_argument("--index", action="append", help='an index line, e.g. "uid,cn eq" (repeatable)')
    config.add_argument("--overlay", action="append", default=[], help="an overlay module to load and stack")
    serve = sub.add_parser("serve", help="become slapd on URI with DIR/slapd.conf")
    serve.add_argument("--dir", required=True)
    serve.add_argument("--uri", required=True)
    args = parser.parse_args(argv)
    reason = available()
    if reason:
        print(reason, file=sys.stderr)
        return 1
    directory = os.path.abspath(args.dir)
    if args.action == "config":
        with open(args.rootpw_file, "rb") as f:
            password = f.read().rstrip(b"\r\n")
        for name in args.overlay:
            if not has_module(name):
                print("overlay %s is missing from %s" % (name, MODULE_DIR), file=sys.stderr)
                return 1
        write_config(directory, args.suffix, args.rootdn, ssha(password),
                     args.index if args.index else INDEXES, args.overlay)
        return 0
    cmd = command(directory, args.uri)
    os.execv(cmd[0], cmd)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
