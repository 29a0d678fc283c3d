#!/usr/bin/env python3
# SPDX-License-Identifier: MPL-2.0
"""Two daemons and the stand-in server on this machine (two hops: sender -> server ->
receiver) against two Syncthing instances on loopback (one hop), measured in one run:

  small    FILES new files of 4 KiB in 100 folders: time until every file is in the other
           folder, and the CPU each process spent per file;
  large    one new LARGE_MIB MiB file: time until it is in the other folder;
  edits    EDITS scattered 4 KiB edits in that file: time until the other side has the
           edited file, and the bytes that crossed the network for it (ours: the payload
           the server received and sent, from its request log; Syncthing: its REST
           connection totals);
  latency  one small file changed: median time until the other side has it (ours at its
           defaults; Syncthing at its default watch delay of 10 s and at 1 s);
  tree     an initial sync of TREE_FILES files of 4 KiB (the folder is full before the
           session or share is added), on fresh processes: time, each process's peak RSS
           and, afterwards, its CPU over IDLE_SECONDS of idleness.

Ours keeps its defaults (pull interval 5 s, 3 workers). Syncthing keeps its defaults
(fsync on) with discovery, relays, NAT traversal, usage reporting, crash reports, upgrades
and its low process priority off; the throughput phases run it at a watch delay of
--peer-watch-delay seconds (1 by default; its default is 10). Syncthing is installed from
Debian (apt-get) when missing: it is a benchmark-only dependency.

    python3 bench/sync_vs_peer.py [--build build]          # the full run (about an hour)
    python3 bench/sync_vs_peer.py --short                  # a run of a few minutes
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from aerolith_e2e import Build, E2EError, Server, sha256_file, wait_for  # noqa: E402
from sync_vs_rsync import (BenchDaemon, fsync_latency, load, process_cpu_seconds,  # noqa: E402
                           write_files)
import syncthing_peer  # noqa: E402

SMALL_SIZE = 4096
FOLDER = "bench"


def layout(prefix, count, folders=100):
    """COUNT file names spread evenly over FOLDERS folders."""
    per = max(1, -(-count // folders))
    return ["%s/d%03d/f%07d.bin" % (prefix, i // per, i) for i in range(count)]


def tree_layout(prefix, count):
    """COUNT file names, 100 to a folder, 100 folders to a parent."""
    return ["%s/p%03d/d%03d/f%07d.bin" % (prefix, i // 10000, (i // 100) % 100, i)
            for i in range(count)]


class Arrival:
    """Whether every file of a list has reached a folder with its size; remembers how far
    it got, so that a poll costs little while the files come in."""

    def __init__(self, root, rels, size):
        self.root, self.rels, self.size, self.next = root, rels, size, 0

    def __call__(self):
        while self.next < len(self.rels):
            try:
                if os.stat(os.path.join(self.root, self.rels[self.next])).st_size != self.size:
                    return False
            except OSError:
                return False
            self.next += 1
        return True


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def stat_key(path):
    try:
        st = os.stat(path)
        return (st.st_ino, st.st_mtime_ns, st.st_size)
    except OSError:
        return None


def apply_edits(path, edits):
    fd = os.open(path, os.O_WRONLY)
    try:
        for offset, data in edits:
            os.pwrite(fd, data, offset)
    finally:
        os.close(fd)


class Ours:
    """The stand-in server and two daemons syncing one view."""

    name = "ours"

    def __init__(self, build, tmp, args, names=("a", "b")):
        self.args = args
        self.server = Server(build, os.path.join(tmp, "server-root"))
        self.token = self.server.admin("add-user", "alice")["token"]
        self.view_id = self.server.admin("add-view", "docs")["view_id"]
        self.tree_view = self.server.admin("add-view", "tree")["view_id"]
        for view in (self.view_id, self.tree_view):
            self.server.admin("grant", view, "alice", "rw")
        self.server.start()
        self.build, self.tmp = build, tmp
        self.a, self.b = self.daemons(names)
        for d in (self.a, self.b):
            d.add_session(self.view_id)
        self.wait_idle()

    def daemons(self, names):
        out = []
        for name in names:
            d = BenchDaemon(self.build, self.tmp, name, self.args.workers,
                            self.args.pull_interval, False)
            d.start()
            d.connect(self.server, self.token)
            out.append(d)
        return out

    def wait_idle(self):
        # Two rounds: a change that one daemon uploads late reaches the other in the second.
        for d in (self.a, self.b, self.a, self.b):
            d.wait_idle(timeout=self.args.deadline)

    def folders(self):
        return self.a.folder, self.b.folder

    def processes(self):
        return {"sender": self.a.daemon_pid(), "receiver": self.b.daemon_pid(),
                "server": self.server.proc.pid}

    def traffic_mark(self):
        return os.path.getsize(self.server.log_path)

    REQUEST = re.compile(r"action=(\S+) .* in=(\d+) out=(\d+)")

    def traffic_since(self, mark):
        """Payload bytes the server received and sent since MARK (its request log)."""
        total = 0
        with open(self.server.log_path, errors="replace") as f:
            f.seek(mark)
            for line in f:
                m = self.REQUEST.search(line)
                if m:
                    total += int(m.group(2)) + int(m.group(3))
        return total

    def start_tree(self, names):
        """Fresh daemons for the initial sync; the receiver's session is added at once,
        the sender's by add_tree_sender once its folder is full."""
        for d in (self.a, self.b):
            d.stop()
        self.a, self.b = self.daemons(names)
        self.b.add_session(self.tree_view)
        self.b.wait_idle(timeout=self.args.deadline)

    def add_tree_sender(self):
        self.a.add_session(self.tree_view)

    def stop(self):
        for d in (self.a, self.b):
            d.stop()
        self.server.stop()


class Peer:
    """Two Syncthing instances sharing one folder."""

    name = "Syncthing"

    def __init__(self, tmp, args, names=("a", "b")):
        self.args, self.tmp = args, tmp
        self.pair = syncthing_peer.Pair(tmp, names)
        self.paths = tuple(os.path.join(tmp, "st-" + n, "folder") for n in names)
        self.pair.share(FOLDER, self.paths[0], self.paths[1], args.peer_watch_delay)
        self.pair.wait_idle(FOLDER, args.deadline)

    def wait_idle(self):
        self.pair.wait_idle(FOLDER, self.args.deadline)

    def folders(self):
        return self.paths

    def processes(self):
        return {"sender": self.pair.a.serving_pid(), "receiver": self.pair.b.serving_pid()}

    def traffic_mark(self):
        return self.pair.a.bytes_total()

    def traffic_since(self, mark):
        return self.pair.a.bytes_total() - mark

    def set_watch_delay(self, seconds):
        self.pair.set_watch_delay(FOLDER, seconds, self.args.deadline)

    def start_tree(self, names):
        self.pair.stop()
        self.pair = syncthing_peer.Pair(self.tmp, names)
        self.paths = tuple(os.path.join(self.tmp, "st-" + n, "folder") for n in names)
        os.makedirs(self.paths[1], exist_ok=True)

    def add_tree_sender(self):
        self.pair.share("tree", self.paths[0], self.paths[1], self.args.peer_watch_delay)

    def stop(self):
        self.pair.stop()


def cpu_marks(system):
    return {role: process_cpu_seconds(pid) for role, pid in system.processes().items()}


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Build(args.build)
        self.tmp = tempfile.mkdtemp(prefix="aerolith-peer.", dir=args.tmpdir)
        self.rows = []  # (workload, ours, Syncthing, unit)
        self.ours = Ours(self.build, self.tmp, args)
        self.peer = Peer(self.tmp, args)
        self.large_rel = "large.bin"
        self.large_source = None

    def systems(self):
        return (self.ours, self.peer)

    def row(self, what, ours, peer, unit):
        """One figure of both systems; peer None: Syncthing has no such party."""
        self.rows.append((what, ours, peer, unit))
        ratio = "" if not peer else "  ratio %.2f" % (ours / peer)
        theirs = "-" if peer is None else "%.2f %s" % (peer, unit)
        print("  %-52s ours %10.2f %-4s Syncthing %12s%s  (%s)" % (
            what, ours, unit, theirs, ratio, load()), flush=True)

    # ---- phases ----

    def small_files(self):
        n = self.args.files
        rels = layout("small", n)
        got = {}
        for system in self.systems():
            src, dst = system.folders()
            cpu = cpu_marks(system)
            t0 = time.monotonic()
            write_files(src, rels, SMALL_SIZE, system.name.encode())
            wait_for(Arrival(dst, rels, SMALL_SIZE), "%d files (%s)" % (n, system.name),
                     deadline=self.args.deadline, interval=0.05)
            seconds = time.monotonic() - t0
            now = cpu_marks(system)
            per_file = {r: 1000 * (now[r] - cpu[r]) / n for r in cpu}
            got[system.name] = (seconds, per_file)
            print("  %s: %d files in %.2f s; CPU per file %s" % (
                system.name, n, seconds, ", ".join(
                    "%s %.2f ms" % kv for kv in sorted(per_file.items()))), flush=True)
            system.wait_idle()
        ours, peer = got["ours"], got["Syncthing"]
        self.row("%d x 4 KiB new files, all in the other folder" % n, ours[0], peer[0], "s")
        self.row("  CPU per file, all parties", sum(ours[1].values()), sum(peer[1].values()),
                 "ms")
        for role in ("sender", "receiver"):
            self.row("  CPU per file, %s" % role, ours[1][role], peer[1][role], "ms")
        self.row("  CPU per file, server", ours[1]["server"], None, "ms")

    def make_large_source(self):
        mib = self.args.large_mib
        self.large_source = os.path.join(self.tmp, "large-source.bin")
        with open(self.large_source, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))

    def large_file(self):
        if self.large_source is None:
            self.make_large_source()
        size = os.path.getsize(self.large_source)
        want = sha256_file(self.large_source)
        got = {}
        for system in self.systems():
            src, dst = system.folders()
            t0 = time.monotonic()
            shutil.copyfile(self.large_source, os.path.join(src, self.large_rel))
            wait_for(Arrival(dst, [self.large_rel], size), "the large file (%s)" % system.name,
                     deadline=self.args.deadline, interval=0.05)
            got[system.name] = time.monotonic() - t0
            if sha256_file(os.path.join(dst, self.large_rel)) != want:
                raise E2EError("the large file differs on the other side (%s)" % system.name)
            print("  %s: %d MiB in %.2f s" % (system.name, self.args.large_mib,
                                              got[system.name]), flush=True)
            system.wait_idle()
        self.row("one new %d MiB file, in the other folder" % self.args.large_mib,
                 got["ours"], got["Syncthing"], "s")

    def edits(self):
        size = os.path.getsize(self.large_source)
        rng = random.Random(30)
        count = self.args.edits
        edits = [((k * size // count + rng.randrange(size // count - SMALL_SIZE)) & ~4095,
                  os.urandom(SMALL_SIZE)) for k in range(count)]
        apply_edits(self.large_source, edits)
        want = sha256_file(self.large_source)
        got = {}
        for system in self.systems():
            src, dst = system.folders()
            target = os.path.join(dst, self.large_rel)
            before = stat_key(target)
            mark = system.traffic_mark()
            t0 = time.monotonic()
            apply_edits(os.path.join(src, self.large_rel), edits)
            seen = [None]

            def edited():
                key = stat_key(target)
                if key is None or key == before or key == seen[0]:
                    return False
                seen[0] = key
                changed = time.monotonic()
                return changed if sha256_file(target) == want else False
            changed = wait_for(edited, "the edited file (%s)" % system.name,
                               deadline=self.args.deadline, interval=0.05)
            system.wait_idle()
            got[system.name] = (changed - t0, system.traffic_since(mark))
            print("  %s: edits in %.2f s, %d bytes" % ((system.name,) + got[system.name]),
                  flush=True)
        ours, peer = got["ours"], got["Syncthing"]
        self.row("%d scattered 4 KiB edits in the large file, time" % count, ours[0], peer[0],
                 "s")
        self.row("  bytes sent for them", ours[1] / 1024.0, peer[1] / 1024.0, "KiB")

    def change_rounds(self, system, rounds):
        src, dst = system.folders()
        rel = "latency.txt"
        seconds = []
        for r in range(rounds + 1):
            text = ("round %d of %s\n" % (r, system.name)).encode()
            t0 = time.monotonic()
            with open(os.path.join(src, rel), "wb") as f:
                f.write(text)
            wait_for(lambda: read(os.path.join(dst, rel)) == text,
                     "round %d of the change (%s)" % (r, system.name),
                     deadline=self.args.deadline, interval=0.02)
            if r > 0:  # round 0 creates the file
                seconds.append(time.monotonic() - t0)
            system.wait_idle()
        print("  %s: rounds %s" % (system.name, " ".join("%.2f" % s for s in seconds)),
              flush=True)
        return statistics.median(seconds)

    def latency(self):
        rounds = self.args.latency_rounds
        ours = self.change_rounds(self.ours, rounds)
        self.peer.set_watch_delay(10)
        peer_default = self.change_rounds(self.peer, rounds)
        self.peer.set_watch_delay(1)
        peer_fast = self.change_rounds(self.peer, rounds)
        self.peer.set_watch_delay(self.args.peer_watch_delay)
        self.row("one-file change, median of %d (Syncthing delay 10 s)" % rounds, ours,
                 peer_default, "s")
        self.row("one-file change, median of %d (Syncthing delay 1 s)" % rounds, ours,
                 peer_fast, "s")

    def tree(self):
        n = self.args.tree_files
        rels = tree_layout("tree", n)
        got = {}
        for system in self.systems():
            system.start_tree(("c", "d"))
            src, dst = system.folders()
            write_files(src, rels, SMALL_SIZE, b"tree")
            t0 = time.monotonic()
            system.add_tree_sender()
            wait_for(Arrival(dst, rels, SMALL_SIZE), "the tree (%s)" % system.name,
                     deadline=self.args.deadline, interval=0.5)
            seconds = time.monotonic() - t0
            if system is self.ours:
                system.wait_idle()
            else:
                system.pair.wait_idle("tree", self.args.deadline)
            procs = system.processes()
            rss = {role: peak_rss_mib(pid) for role, pid in procs.items()}
            cpu = cpu_marks(system)
            t1 = time.monotonic()
            time.sleep(self.args.idle_seconds)  # the measurement itself: CPU while idle
            spent = time.monotonic() - t1
            now = cpu_marks(system)
            idle = {r: 100 * (now[r] - cpu[r]) / spent for r in cpu}
            got[system.name] = (seconds, rss, idle)
            print("  %s: %d files in %.1f s; peak RSS %s; idle CPU %s" % (
                system.name, n, seconds,
                ", ".join("%s %.1f MiB" % kv for kv in sorted(rss.items())),
                ", ".join("%s %.2f%%" % kv for kv in sorted(idle.items()))), flush=True)
        ours, peer = got["ours"], got["Syncthing"]
        self.row("initial sync of %d x 4 KiB files" % n, ours[0], peer[0], "s")
        self.row("  time per file", 1000 * ours[0] / n, 1000 * peer[0] / n, "ms")
        for role in ("sender", "receiver"):
            self.row("  peak RSS, %s" % role, ours[1][role], peer[1][role], "MiB")
        self.row("  peak RSS, server", ours[1]["server"], None, "MiB")
        for role in ("sender", "receiver"):
            self.row("  idle CPU over %.0f s, %s" % (self.args.idle_seconds, role),
                     ours[2][role], peer[2][role], "%")
        self.row("  idle CPU, server", ours[2]["server"], None, "%")

    def close(self):
        for system in self.systems():
            try:
                system.stop()
            except (E2EError, OSError, subprocess.SubprocessError) as e:
                print("sync_vs_peer: stopping %s: %s" % (system.name, e), file=sys.stderr)
        if self.args.keep:
            print("sync_vs_peer: kept %s" % self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def table(self):
        lines = ["| workload | ours | Syncthing | ours / Syncthing |", "|---|---|---|---|"]
        for what, ours, peer, unit in self.rows:
            ratio = "%.2f" % (ours / peer) if peer else "—"
            theirs = "—" if peer is None else "%.2f %s" % (peer, unit)
            lines.append("| %s | %.2f %s | %s | %s |" % (what.strip(), ours, unit, theirs, ratio))
        return "\n".join(lines)


SHORT = {"files": 2000, "large_mib": 128, "tree_files": 5000, "latency_rounds": 3,
         "idle_seconds": 10}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--short", action="store_true",
                   help="a run of a few minutes: %s" % ", ".join(
                       "--%s %s" % (k.replace("_", "-"), v) for k, v in SHORT.items()))
    p.add_argument("--files", type=int, default=10000, help="new small files (4 KiB each)")
    p.add_argument("--large-mib", type=int, default=1024, help="size of the large file")
    p.add_argument("--edits", type=int, default=100, help="4 KiB edits in the large file")
    p.add_argument("--latency-rounds", type=int, default=5)
    p.add_argument("--tree-files", type=int, default=100000,
                   help="files of the initial sync (4 KiB each)")
    p.add_argument("--idle-seconds", type=float, default=30)
    p.add_argument("--peer-watch-delay", type=int, default=1,
                   help="Syncthing's fsWatcherDelayS in the throughput phases")
    p.add_argument("--workers", type=int, default=3, help="worker_count of each daemon")
    p.add_argument("--pull-interval", type=int, default=0,
                   help="pull_interval of each daemon (0: the daemon's default)")
    p.add_argument("--deadline", type=float, default=3600, help="longest wait of any step")
    p.add_argument("--phases", default="small,large,edits,latency,tree")
    p.add_argument("--tmpdir", default=None)
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = p.parse_args()
    if args.short:
        given = {a.split("=")[0][2:].replace("-", "_") for a in sys.argv[1:]
                 if a.startswith("--")}
        for key, value in SHORT.items():
            if key not in given:
                setattr(args, key, value)
    return args


def main():
    args = parse_args()
    syncthing_peer.ensure_installed()
    print("sync_vs_peer: %s, %s; %d workers per daemon, pull interval %s; sizes: %d files, "
          "%d MiB, %d edits, %d rounds, %d-file tree" % (
              load(), syncthing_peer.version(), args.workers, args.pull_interval or "default",
              args.files, args.large_mib, args.edits, args.latency_rounds, args.tree_files),
          flush=True)
    bench = Bench(args)
    print("sync_vs_peer: fsync of 4 KiB takes %.1f ms here (median of 20)" %
          fsync_latency(bench.tmp), flush=True)
    failed = False
    phases = args.phases.split(",")
    try:
        if "small" in phases and args.files > 0:
            bench.small_files()
        if ("large" in phases or "edits" in phases) and args.large_mib > 0:
            bench.large_file()
        if "edits" in phases and args.large_mib > 0 and args.edits > 0:
            bench.edits()
        if "latency" in phases and args.latency_rounds > 0:
            bench.latency()
        if "tree" in phases and args.tree_files > 0:
            bench.tree()
    except (E2EError, subprocess.CalledProcessError, OSError) as e:
        failed = True
        print("sync_vs_peer: %s" % e, file=sys.stderr)
        args.keep = True
    finally:
        bench.close()
    print("\n" + bench.table())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
