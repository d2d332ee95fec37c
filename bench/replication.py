#!/usr/bin/python3
"""Replication figures between two real servers on loopback (the test
rig of tests/interop/replication_rig.py, every link through its proxy):

  delay       an add acknowledged by alpha until a search on beta finds it,
              under a steady load of --rate adds a second for --seconds
              (median and 99th percentile);
  link rate   changes a second one link carries: --backlog adds queued on
              alpha while its link to beta refuses, then the time until beta
              holds them all once the link is back.

The servers run with replicate_min_send 1 (the shortest interval the setting
takes). Usage: bench/replication.py [--rate 200] [--seconds 20] [--backlog 3000]
"""
import argparse
import os
import statistics
import sys
import threading
import time

import ldap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "interop"))
import replication_rig as rig  # noqa: E402

UNIT = "ou=bench," + rig.BASE


def connect(node):
    connection = ldap.initialize(node.url)
    connection.simple_bind_s(rig.ADMIN, rig.ADMIN_PASSWORD)
    return connection


def add(connection, cn):
    connection.add_s("cn=%s,%s" % (cn, UNIT), [("objectClass", [b"person"]), ("cn", [cn.encode()]),
                                               ("sn", [b"bench"])])


def present(connection):
    found = connection.search_s(UNIT, ldap.SCOPE_ONELEVEL, "(objectClass=person)", ["cn"])
    return {entry[1]["cn"][0].decode() for entry in found}


def measure_delay(alpha, beta, rate, seconds, writers=4):
    """`writers` connections share the load, each adding at rate/writers,
    so one slow acknowledgement does not hold the others back."""
    reader = connect(beta)
    acknowledged, seen = {}, {}
    done = threading.Event()
    total = int(rate * seconds)
    start = time.monotonic() + 0.5

    def write(k):
        writer = connect(alpha)
        for i in range(k, total, writers):
            pause = start + i / rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            cn = "steady-%06d" % i
            add(writer, cn)
            acknowledged[cn] = time.monotonic()

    def poll():
        deadline = None
        while len(seen) < total:
            now = time.monotonic()
            for cn in present(reader):
                seen.setdefault(cn, now)
            if done.is_set():
                deadline = deadline or now + 60
                if now > deadline:
                    break
            time.sleep(0.01)

    poller = threading.Thread(target=poll)
    poller.start()
    threads = [threading.Thread(target=write, args=(k,)) for k in range(writers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    achieved = len(acknowledged) / (max(acknowledged.values()) - start)
    done.set()
    poller.join()
    delays = sorted(seen[cn] - at for cn, at in acknowledged.items() if cn in seen)
    missing = len(acknowledged) - len(delays)
    return achieved, delays, missing


def measure_link(rig_, alpha, beta, backlog):
    link = rig_.link("alpha", "beta")
    link.set_mode("refuse")
    link.drop()
    writer, reader = connect(alpha), connect(beta)
    for i in range(backlog):
        add(writer, "backlog-%06d" % i)
    before = len([cn for cn in present(reader) if cn.startswith("backlog-")])
    start = time.monotonic()
    link.set_mode("pass")
    while True:
        have = len([cn for cn in present(reader) if cn.startswith("backlog-")])
        if have >= backlog:
            break
        if time.monotonic() - start > 600:
            raise SystemExit("beta holds only %d of %d after 600 s" % (have, backlog))
        time.sleep(0.05)
    return (backlog - before) / (time.monotonic() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rate", type=float, default=200)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--backlog", type=int, default=3000)
    options = parser.parse_args()
    two = rig.Rig(["alpha", "beta"])
    try:
        for node in two.nodes.values():
            with open(node.work.file("kestrune.ini"), "a") as f:
                f.write("log_level info\n")
        two.start()
        alpha, beta = two.nodes["alpha"], two.nodes["beta"]
        text = "dn: %s\nobjectClass: organizationalUnit\nou: bench\n" % UNIT
        assert alpha.ldap("ldapadd", text).returncode == 0
        while UNIT.lower() not in (beta.dump() or {}):
            time.sleep(0.2)
        print("steady load: %g adds/s for %g s on alpha ..." % (options.rate, options.seconds), file=sys.stderr)
        achieved, delays, missing = measure_delay(alpha, beta, options.rate, options.seconds)
        print("backlog: %d adds queued while the link refuses ..." % options.backlog, file=sys.stderr)
        link_rate = measure_link(two, alpha, beta, options.backlog)
        p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
        print("replication delay at %.0f adds/s (%d adds): median %.3f s, p99 %.3f s, max %.3f s, %d not seen"
              % (achieved, len(delays) + missing, statistics.median(delays), p99, delays[-1], missing))
        print("one link carries %.0f changes/s (backlog of %d)" % (link_rate, options.backlog))
    finally:
        two.close()


if __name__ == "__main__":
    main()
