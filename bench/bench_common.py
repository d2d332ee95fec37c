"""What the bulk-load and backup benchmarks share: the source tree and the
interop harnesses on the import path, the directory they load, the progress
line, a timed run, the tmpfs choice and the generated LDIF."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
os.environ.setdefault("KESTRUNE_SOURCE_DIR", ROOT)

SUFFIX = "dc=example,dc=com"
ADMIN = "cn=admin," + SUFFIX


def load_arguments(description):
    """The command line every bulk-load benchmark takes: how many entries,
    which server binary, and whether work areas stay on disk. Callers add
    their own options to the parser it returns."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--kestrune", default=os.path.join(ROOT, "build", "kestrune"))
    parser.add_argument("--disk", action="store_true", help="work areas on disk instead of tmpfs (/dev/shm)")
    return parser


def say(text):
    print("== " + text, file=sys.stderr, flush=True)


def timed(command, **kwargs):
    """Runs `command` with its output captured: (seconds, completed process)."""
    start = time.monotonic()
    done = subprocess.run(command, capture_output=True, **kwargs)
    return time.monotonic() - start, done


def use_tmpfs_unless(disk):
    """Work areas on tmpfs (/dev/shm) unless `disk`: fsyncs are then free for
    both servers and the figures show the servers' own work."""
    if not disk and os.access("/dev/shm", os.W_OK):
        tempfile.tempdir = "/dev/shm"


def generate_ldif(path, entries):
    """Writes the benchmark directory of `entries` people below SUFFIX to `path`."""
    subprocess.run([sys.executable, os.path.join(ROOT, "bench", "gen_ldif.py"), "--entries", str(entries),
                    "--suffix", SUFFIX, "--output", path], check=True)
