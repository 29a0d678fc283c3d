#!/usr/bin/env python3
# SPDX-License-Identifier: MPL-2.0
"""A disk mounted inside a session folder (here a bind mount) is unmounted, the watcher
loses events, the daemon restarts and the empty mount point is removed: nothing that was
on the disk is removed on the server or on the other side, and nothing is downloaded into
the empty mount point. Mounted again, the disk syncs as before.

Needs root (mount). The inotify queue limit is system-wide: it is lowered only while the
daemon under test starts, restored at once, and the test runs alone (RUN_SERIAL).

Usage: mounts.py BUILD_DIR. Exit status 77 when mounting is refused (CTest: skipped)."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aerolith_e2e import Cluster, E2EError, wait_for  # noqa: E402

QUEUE_LIMIT = "/proc/sys/fs/inotify/max_queued_events"
SKIP = 77


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def can_mount(scratch):
    src, dst = os.path.join(scratch, "probe-src"), os.path.join(scratch, "probe-dst")
    os.makedirs(src, exist_ok=True)
    os.makedirs(dst, exist_ok=True)
    res = run("mount", "--bind", src, dst)
    if res.returncode != 0:
        return "mount --bind refused: " + (res.stderr.strip() or "exit %d" % res.returncode)
    run("umount", dst)
    try:
        with open(QUEUE_LIMIT) as f:
            value = f.read()
        with open(QUEUE_LIMIT, "w") as f:
            f.write(value)
    except OSError as e:
        return "cannot set %s: %s" % (QUEUE_LIMIT, e)
    return None


def away_paths(d):
    res = d.ctl("--json", "send", json.dumps({"action": "get_status"}), check=False)
    try:
        reply = json.loads(res.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None
    sessions = reply.get("session_list") or []
    return sorted(a.get("path") for s in sessions for a in (s.get("away") or []))


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def log_has(d, text):
    data = read(os.path.join(d.home, "daemon.log")) or b""
    return text.encode() in data


def start_with_small_queue(d, limit):
    """The queue limit is fixed when the daemon's inotify instance is made: the daemon
    starts with a small one, and the system-wide setting goes back right after."""
    with open(QUEUE_LIMIT) as f:
        saved = f.read().strip()
    with open(QUEUE_LIMIT, "w") as f:
        f.write(str(limit))
    try:
        d.restart()
    finally:
        with open(QUEUE_LIMIT, "w") as f:
            f.write(saved)


def scenario(c, disk):
    d1, d2 = c.daemons
    mount_point = d1.path("usb")
    os.makedirs(os.path.join(disk, "sub"), exist_ok=True)
    for rel, data in (("a.txt", b"on the disk\n"), ("sub/b.txt", b"deeper\n")):
        with open(os.path.join(disk, rel), "wb") as f:
            f.write(data)
    d1.write("top.txt", b"beside the disk\n")
    os.makedirs(mount_point)
    if run("mount", "--bind", disk, mount_point).returncode != 0:
        raise E2EError("mount --bind failed")
    try:
        # A disk mounted after the start is part of the session.
        wait_for(lambda: read(d2.path("usb/sub/b.txt")) == b"deeper\n",
                 "the mounted disk's files on the other side")
        c.wait_idle()

        if run("umount", mount_point).returncode != 0:
            raise E2EError("umount failed")
        wait_for(lambda: away_paths(d1) == ["/usb"], "status to list /usb as away")

        # A restart while the disk is away, with a queue so small that the first burst of
        # changes overflows it: the overflow's rescan walks the empty mount point.
        d1.stop()
        with open(os.path.join(d1.home, "log-level"), "a") as f:
            f.write("detector_debug = 6\n")
        start_with_small_queue(d1, 16)
        wait_for(lambda: away_paths(d1) == ["/usb"], "/usb away again after the restart")
        # Removing the empty mount point is no removal of the disk's files.
        os.rmdir(mount_point)
        wait_for(lambda: log_has(d1, "is in the sub-folder '/usb', which is away") or
                 log_has(d1, "its disk is not mounted"), "the mount point's removal dropped")
        for burst in range(5):
            for i in range(200):
                d1.write("burst/f%d-%03d" % (burst, i), b"%d\n" % i)
            if log_has(d1, "Event queue overflow"):
                break
        wait_for(lambda: log_has(d1, "Event queue overflow"), "the watcher's queue to overflow")
        wait_for(lambda: read(d2.path("burst/f0-199")) == b"199\n",
                 "the burst on the other side")
        c.wait_idle()

        view = c.server.ls(c.view_id)
        for rel in ("usb/a.txt", "usb/sub/b.txt"):
            if view.get(rel) is None:
                raise E2EError("%s was removed on the server" % rel)
            if not os.path.exists(d2.path(rel)):
                raise E2EError("%s was removed on the other side" % rel)
        if os.path.exists(mount_point):
            raise E2EError("something was made at the empty mount point: %s" %
                           os.listdir(mount_point))

        # Mounted again: it gets watches, and a new file on it reaches the other side.
        os.makedirs(mount_point)
        if run("mount", "--bind", disk, mount_point).returncode != 0:
            raise E2EError("mount --bind failed")
        wait_for(lambda: away_paths(d1) == [], "/usb back in the status")
        d1.write("usb/new.txt", b"after the return\n")
        wait_for(lambda: read(d2.path("usb/new.txt")) == b"after the return\n",
                 "a new file on the remounted disk on the other side")
        c.wait_idle()
        c.assert_converged()
    finally:
        run("umount", mount_point)


def main():
    if len(sys.argv) != 2:
        print("usage: mounts.py BUILD_DIR", file=sys.stderr)
        return 2
    cluster = Cluster(sys.argv[1])
    failed = True
    try:
        disk = os.path.join(cluster.tmp, "disk")
        reason = can_mount(cluster.tmp)
        if reason:
            print("e2e: mounts skipped: " + reason)
            failed = False
            return SKIP
        scenario(cluster, disk)
        failed = False
        print("e2e: mounts passed")
    except E2EError as e:
        print("e2e: mounts FAILED: %s" % e, file=sys.stderr)
    finally:
        cluster.close(failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
