# SPDX-License-Identifier: MPL-2.0
"""End-to-end scenarios: each builds a cluster (server + daemons), changes trees on either
side or on the server, waits until every daemon is idle, and checks that every folder
equals the server's view and that no version of any file was lost.

    python3 scenarios.py BUILD_DIR SCENARIO
"""

import json
import os
import shutil
import signal
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aerolith_e2e import Cluster, E2EError, is_conflict_copy, sha256_file, wait_for  # noqa: E402


def contents_of(tree):
    return {v for v in tree.values() if v is not None}


def daemon_log(d):
    with open(os.path.join(d.home, "daemon.log"), errors="replace") as f:
        return f.read()


def digest(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def expect(condition, text):
    if not condition:
        raise E2EError(text)


# ---- scenarios ----

def basic_both_ways(c):
    """Create, modify, rename and remove on either side and on the server, nested folders."""
    a, b = c.daemons
    a.write("docs/readme.txt", b"hello from a\n")
    a.write("docs/deep/nested/file.bin", os.urandom(70000))
    b.write("from-b.txt", b"hello from b\n")
    c.server.put(c.view_id, "server.txt", b"made on the server\n")
    c.wait_idle()
    tree = c.assert_converged()
    for rel in ("docs/readme.txt", "docs/deep/nested/file.bin", "from-b.txt", "server.txt"):
        expect(rel in tree, "missing after sync: " + rel)

    # Modify on one side, rename on the other, remove on the server.
    b.write("docs/readme.txt", b"changed by b\n")
    os.rename(a.path("from-b.txt"), a.path("renamed-by-a.txt"))
    c.server.admin("rm", c.view_id, "/server.txt")
    c.wait_idle()
    tree = c.assert_converged()
    expect("server.txt" not in tree, "server removal did not reach the daemons")
    expect("renamed-by-a.txt" in tree and "from-b.txt" not in tree, "rename not carried")
    expect(tree["docs/readme.txt"] == digest(b"changed by b\n"), "edit not carried")

    # Remove a folder on one side.
    shutil.rmtree(b.path("docs/deep"))
    c.wait_idle()
    tree = c.assert_converged()
    expect(not any(k.startswith("docs/deep") for k in tree), "folder removal not carried")

    # A burst that removes most of the session's files waits for a confirmation, and then
    # reaches the other daemon.
    for i in range(120):
        a.write("burst/f%03d.txt" % i, b"burst %d\n" % i)
    c.wait_idle()
    shutil.rmtree(a.path("burst"))
    wait_for(lambda: "removals held" in daemon_log(a), "the burst to be held", 60)
    a.ctl("confirm-removals", "--session-id", 1)
    c.wait_idle()
    tree = c.assert_converged()
    expect(not any(k.startswith("burst") for k in tree), "confirmed removals not carried")

    # All of this is an ordinary day: nothing a person has to look at was logged.
    for d in c.daemons:
        errors = [line for line in daemon_log(d).splitlines()
                  if "[ERROR]" in line or "[CRIT]" in line]
        expect(not errors, "%s logged errors in an ordinary sync: %s" % (d.name, errors[:5]))


def large_file_delta(c):
    """A small edit of a large file travels as a delta and arrives as a patch."""
    a, b = c.daemons
    data = bytearray(os.urandom(8 * 1024 * 1024))
    a.write("big.bin", bytes(data))
    c.wait_idle()
    c.assert_converged()
    for offset in (1000, 3 * 1024 * 1024, 7 * 1024 * 1024):
        data[offset:offset + 16] = b"EDITED-BY-B-0123"
    b.write("big.bin", bytes(data))
    c.wait_idle()
    tree = c.assert_converged()
    expect(tree["big.bin"] == digest(bytes(data)), "edited large file differs")
    with open(c.server.log_path, errors="replace") as f:
        log = f.read()
    expect("delta" in log, "the server log shows no delta upload")


def conflict_both_edited(c):
    """Both sides edit one file while one is paused: one side's version becomes a conflict
    copy and both versions survive."""
    a, b = c.daemons
    a.write("shared.txt", b"original\n")
    c.wait_idle()
    c.assert_converged()
    b.send({"action": "pause", "session_id": 1})
    a.write("shared.txt", b"version of a\n")
    a.wait_idle()
    b.write("shared.txt", b"version of b\n")
    b.send({"action": "resume", "session_id": 1})
    c.wait_idle()
    tree = c.assert_converged()
    found = contents_of(tree)
    expect(digest(b"version of a\n") in found, "a's version lost")
    expect(digest(b"version of b\n") in found, "b's version lost")
    expect(any(is_conflict_copy(k) for k in tree), "no conflict copy")


def edit_against_removal(c):
    """One side removes a file while the other (paused) edits it: the edit survives."""
    a, b = c.daemons
    a.write("f.txt", b"v1\n")
    c.wait_idle()
    b.send({"action": "pause", "session_id": 1})
    os.remove(a.path("f.txt"))
    a.wait_idle()
    b.write("f.txt", b"edited while removed elsewhere\n")
    b.send({"action": "resume", "session_id": 1})
    c.wait_idle()
    tree = c.assert_converged()
    expect(digest(b"edited while removed elsewhere\n") in contents_of(tree), "edit lost")


def folder_removal_keeps_edit_made_while_down(c):
    """A file edited inside a folder while its daemon is down survives the other side's
    removal of that folder."""
    a, b = c.daemons
    a.write("proj/keep.txt", b"v1\n")
    a.write("proj/other.txt", b"other\n")
    c.wait_idle()
    c.assert_converged()
    b.stop()
    with open(b.path("proj/keep.txt"), "wb") as f:
        f.write(b"edited while the daemon was down\n")
    shutil.rmtree(a.path("proj"))
    a.wait_idle()
    b.restart()
    c.wait_idle()
    tree = c.assert_converged()
    expect(digest(b"edited while the daemon was down\n") in contents_of(tree),
           "the edit made while the daemon was down was lost")


def removal_races_addition(c):
    """One side removes a folder while the other (paused) adds a file inside it: the
    addition survives."""
    a, b = c.daemons
    a.write("box/a.txt", b"a\n")
    c.wait_idle()
    b.send({"action": "pause", "session_id": 1})
    shutil.rmtree(a.path("box"))
    a.wait_idle()
    b.write("box/new.txt", b"added inside a removed folder\n")
    b.send({"action": "resume", "session_id": 1})
    c.wait_idle()
    tree = c.assert_converged()
    expect(digest(b"added inside a removed folder\n") in contents_of(tree), "addition lost")


def folder_removal_after_change_below(c):
    """One side removes a folder in which the other side changed something it has not seen
    yet: both sides and the server end alike."""
    a, b = c.daemons
    a.write("box/sub/f.txt", b"f\n")
    a.write("box/keep.txt", b"keep\n")
    c.wait_idle()
    c.assert_converged()
    b.send({"action": "pause", "session_id": 1})
    os.remove(a.path("box/sub/f.txt"))
    a.wait_idle()
    shutil.rmtree(b.path("box"))
    b.send({"action": "resume", "session_id": 1})
    c.wait_idle()
    c.assert_converged()


def removal_over_unchanged_pending_upload(c):
    """A server removal meets a local event that is no change (here one injected by hand;
    in use the echo of a download or a rescan's listing): the removal still applies, for a
    file and for the files below a removed folder."""
    a, b = c.daemons
    a.write("gone.txt", b"gone\n")
    a.write("box/h.txt", b"h\n")
    c.wait_idle()
    c.assert_converged()
    b.send({"action": "pause", "session_id": 1})
    for path in ("/gone.txt", "/box/h.txt"):
        b.send({"action": "add_event", "session_id": 1, "type": "upload", "path": path})
    os.remove(a.path("gone.txt"))
    os.rename(a.path("box"), a.path("moved"))
    a.wait_idle()
    b.send({"action": "resume", "session_id": 1})
    c.wait_idle()
    tree = c.assert_converged()
    expect(sorted(tree) == ["moved", "moved/h.txt"], "removals undone: %s" % sorted(tree))


def filter_hides_then_readmits(c):
    """A black-listed extension stays local; after the filter is loosened and the session
    reloaded, the hidden file arrives."""
    a, b = c.daemons
    conf_dir = os.path.join(b.config_dir, "conf")
    os.makedirs(conf_dir, exist_ok=True)
    black = os.path.join(conf_dir, "blacklist.filter")
    with open(black, "w") as f:
        f.write('[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext_selective_sync = "log"\n')
    b.send({"action": "reload_session", "session_id": 1, "do_reload_filter": 1})
    a.write("notes.log", b"log content\n")
    a.write("notes.txt", b"text content\n")
    c.wait_idle()
    expect(os.path.exists(b.path("notes.txt")), "unfiltered file did not arrive")
    expect(not os.path.exists(b.path("notes.log")), "filtered file arrived")
    with open(black, "w") as f:
        f.write("[Version]\nmajor = 1\nminor = 0\n")
    b.send({"action": "reload_session", "session_id": 1, "do_reload_filter": 1})
    c.wait_idle()
    c.assert_converged()


def exclude_keeps_copies_then_include(c):
    """'aerolithctl exclude' of a folder keeps every copy: the local one, the server's and
    the other side's, also of what is then removed below it locally; 'include' brings the
    folder back with what changed on either side meanwhile."""
    a, b = c.daemons
    a.write("keep/one.txt", b"one\n")
    a.write("keep/sub/two.txt", b"two\n")
    a.write("other.txt", b"other\n")
    c.wait_idle()
    c.assert_converged()

    # A path relative to the working directory, as a person in the folder types it.
    res = b.ctl("exclude", "keep", cwd=b.folder)
    expect(res.stdout.startswith("excluded /keep of session 1"), "exclude said: " + res.stdout)
    expect(os.path.exists(b.path("keep/sub/two.txt")), "exclude removed the local copy")
    a.write("keep/one.txt", b"one, edited on a\n")
    a.write("other.txt", b"other, edited on a\n")
    shutil.rmtree(b.path("keep/sub"))
    b.write("keep/made-on-b.txt", b"made while excluded\n")
    c.wait_idle()
    expect(read(b.path("other.txt")) == b"other, edited on a\n",
           "a path outside the excluded folder stopped syncing")
    expect(read(b.path("keep/one.txt")) == b"one\n",
           "a change below the excluded folder reached it")
    server = c.server.ls(c.view_id)
    expect("keep/sub/two.txt" in server and "keep/made-on-b.txt" not in server,
           "the excluded folder's local changes reached the server: %s" % sorted(server))
    expect(os.path.exists(a.path("keep/sub/two.txt")), "the other side lost a file")

    res = b.ctl("--json", "include", b.path("keep"))
    outcome = json.loads(res.stdout)
    expect(outcome["path"] == "/keep" and outcome["rules"] == ["/keep"] and
           not outcome["excluded"], "include answered %s" % outcome)
    wait_for(lambda: os.path.exists(b.path("keep/sub/two.txt")) and
             os.path.exists(a.path("keep/made-on-b.txt")), "the included folder in sync again")
    c.wait_idle()
    tree = c.assert_converged()
    expect(tree["keep/one.txt"] == digest(b"one, edited on a\n"),
           "the included folder came back without the change made on a meanwhile")


def remove_and_add_session_back(c):
    """Removing a session and adding it back re-transfers nothing that is unchanged."""
    a, b = c.daemons
    for i in range(20):
        a.write("set/file%02d.txt" % i, ("content %d\n" % i).encode())
    c.wait_idle()
    c.assert_converged()
    mtimes = {p: os.stat(b.path(p)).st_mtime_ns for p in b.snapshot() if b.snapshot()[p]}
    b.send({"action": "remove_session", "session_id": 1})
    b.add_session(c.view_id)
    c.wait_idle()
    c.assert_converged()
    for p, m in mtimes.items():
        expect(os.stat(b.path(p)).st_mtime_ns == m, "unchanged file rewritten: " + p)


def kill_daemon_mid_transfer(c):
    """kill -9 of the receiving daemon in the middle of a download; after a restart both
    sides converge and the file is whole."""
    a, b = c.daemons
    data = os.urandom(48 * 1024 * 1024)
    a.write("huge.bin", data)
    a.wait_idle()
    wait_for(lambda: os.path.exists(b.path("huge.bin")) or _receiving(b), "b to start", 60)
    b.kill9()
    b.restart()
    c.wait_idle()
    tree = c.assert_converged()
    expect(tree["huge.bin"] == digest(data), "file damaged by the kill")


def _receiving(d):
    work = os.path.join(d.folder, ".ZentoraWorkingDirectory")
    try:
        return any(not n.startswith("#") for n in os.listdir(work))
    except OSError:
        return False


def server_restart_mid_transfer(c):
    """The server restarts while a file is being uploaded; the upload completes."""
    a, _ = c.daemons
    data = os.urandom(32 * 1024 * 1024)
    a.write("up.bin", data)
    wait_for(lambda: "upload" in open(c.server.log_path, errors="replace").read(),
             "the upload to begin", 60, 0.02)
    c.server.stop(signal.SIGKILL)
    c.server.start()
    c.wait_idle()
    tree = c.assert_converged()
    expect(tree["up.bin"] == digest(data), "uploaded file damaged")


def same_size_edit_keeping_time(c):
    """A rewrite that keeps the size and restores the old modification time (as tar,
    rsync -t and some editors do) reaches the server and the other side."""
    a, b = c.daemons
    a.write("same.txt", b"version one\n")
    c.wait_idle()
    c.assert_converged()
    before = os.stat(a.path("same.txt"))
    with open(a.path("same.txt"), "r+b") as f:
        f.write(b"version two\n")
    os.utime(a.path("same.txt"), ns=(before.st_atime_ns, before.st_mtime_ns))
    c.wait_idle()
    tree = c.assert_converged()
    expect(tree["same.txt"] == digest(b"version two\n"), "the same-size edit did not travel")


def unsendable_names_stay_local(c):
    """Names this daemon would refuse coming back from the server (a backslash, invalid
    UTF-8) are never uploaded: they stay where they are, one notification names each."""
    a, b = c.daemons
    folder = os.fsencode(a.folder)
    for name in (b"back\\slash.txt", b"bad\xff.txt"):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"stays here\n")
    a.write("fine.txt", b"travels\n")
    c.wait_idle()
    expect(set(c.server.ls(c.view_id)) == {"fine.txt"}, "a refused name reached the server")
    expect(set(b.snapshot()) == {"fine.txt"}, "a refused name reached the other side")
    log = os.path.join(a.home, "notifications.log")

    def named():
        with open(log, "rb") as f:
            text = f.read()
        return b"back\\\\\\\\slash.txt" in text and b"bad\\\\xFF.txt" in text

    wait_for(named, "notifications naming the refused files", 30)
    for name in (b"back\\slash.txt", b"bad\xff.txt"):
        expect(os.path.exists(os.path.join(folder, name)), "a refused file was moved")


def recycle_bin_kept_across_restart(c):
    """A file the other side removed waits in this side's recycle bin, with its row, and
    is still there after this daemon starts again (which adds the session again)."""
    a, b = c.daemons
    a.write("keep-me.txt", b"precious\n")
    c.wait_idle()
    c.assert_converged()
    os.remove(a.path("keep-me.txt"))
    c.wait_idle()
    c.assert_converged()
    bin_dir = os.path.join(b.folder, ".ZentoraWorkingDirectory", "#ZentRecycle")

    def bin_rows():
        db = sqlite3.connect(os.path.join(b.config_dir, "db", "event-db.sqlite"))
        try:
            return db.execute("SELECT COUNT(*) FROM recycle_bin_table").fetchone()[0]
        finally:
            db.close()

    items = os.listdir(bin_dir)
    expect(len(items) == 1 and bin_rows() == 1, "the removed file is not in the bin")
    b.stop()
    b.restart()
    c.wait_idle()
    expect(os.listdir(bin_dir) == items, "the bin was emptied by the restart")
    with open(os.path.join(bin_dir, items[0]), "rb") as f:
        expect(f.read() == b"precious\n", "the bin item changed")
    expect(bin_rows() == 1, "the bin's table was emptied by the restart")

    # "bin" names the item by its original path; "bin restore" puts it back, and it
    # reaches the other side again.
    listed = json.loads(b.ctl("--json", "bin", "--session-id", 1).stdout)["items"]
    expect([(i["path"], i["size"], i["dir"]) for i in listed] == [("/keep-me.txt", 9, False)],
           "the bin lists %s" % listed)
    expect(abs(listed[0]["time"] - time.time()) < 600, "the item's time is %s" % listed[0])
    res = b.ctl("--json", "bin", "restore", "--session-id", 1, listed[0]["item"], "no-such",
                check=False)
    out = json.loads(res.stdout)
    expect(res.returncode == 1 and out["restored"] == 1 and out["conflicts"] == [] and
           [f["path"] for f in out["failed"]] == ["no-such"], "bin restore said %s" % out)
    c.wait_idle()
    tree = c.assert_converged()
    expect(tree.get("keep-me.txt") == digest(b"precious\n"), "the restored file did not sync")
    with open(a.path("keep-me.txt"), "rb") as f:
        expect(f.read() == b"precious\n", "the restored file did not reach a")
    expect(json.loads(b.ctl("--json", "bin", "--session-id", 1).stdout)["items"] == [],
           "the restored item is still listed")

    # A folder comes back whole, its files with it.
    a.write("album/one.txt", b"one\n")
    a.write("album/inner/two.txt", b"two\n")
    c.wait_idle()
    shutil.rmtree(a.path("album"))
    c.wait_idle()
    listed = json.loads(b.ctl("--json", "bin", "--session-id", 1).stdout)["items"]
    expect([(i["path"], i["size"], i["dir"]) for i in listed] == [("/album", 8, True)],
           "the bin lists %s" % listed)
    b.ctl("bin", "restore", "--session-id", 1, listed[0]["item"])
    c.wait_idle()
    tree = c.assert_converged()
    expect(tree.get("album/inner/two.txt") == digest(b"two\n") and
           tree.get("album/one.txt") == digest(b"one\n"), "the folder did not come back whole")


def held_pull_brings_changes_early(c):
    """With a pull interval of 20 s, a change still reaches the other daemon within seconds,
    round after round: the server holds each daemon's pull until the view changes.
    (Without the hold each round would wait for the puller's rest: all five inside the
    deadline by chance is unlikely, about 1 in 100.)"""
    a, b = c.daemons

    def puller_started(d):
        # The resume puller works off the session's first conditions; the rounds below are
        # for the server event puller, which begins once they are done.
        res = d.ctl("status", "--json", check=False)
        try:
            sessions = json.loads(res.stdout.strip().splitlines()[-1]).get("session_list")
        except (ValueError, IndexError):
            return False
        return bool(sessions) and all(s.get("pulls_begun", 0) >= 1 for s in sessions)
    # The puller rests once (the pull interval) while the resume puller has the session.
    wait_for(lambda: puller_started(a) and puller_started(b), "the server event pullers", 60)
    for r in range(5):
        text = ("round %d\n" % r).encode()
        a.write("held.txt", text)

        def arrived():
            try:
                with open(b.path("held.txt"), "rb") as f:
                    return f.read() == text
            except OSError:
                return False
        wait_for(arrived, "round %d of the change well before the pull interval" % r,
                 deadline=8, interval=0.05)


def refused_upload_reaches_the_other_side(c):
    """The server refuses the upload of an edit once, as it refuses content it cannot
    rebuild, then tells the next edit's upload to wait for a change of its own that never
    comes: each edit still reaches the server and the other daemon, and neither daemon
    says idle before it has."""
    a, b = c.daemons
    a.write("notes.txt", b"first version\n")
    c.wait_idle()
    c.assert_converged()
    for code, edit in ((0x7000, b"second version, refused once\n"),
                       (0x9002, b"third version, told to wait\n")):
        c.server.admin("fault", "add", "error", code, "--action", "upload", "--view",
                       c.view_id, "--count", "1")
        a.write("notes.txt", edit)
        wait_for(lambda: not c.server.admin("fault", "list").get("faults"),
                 "the answer 0x%x" % code)
        c.wait_idle()
        tree = c.assert_converged()
        expect(tree["notes.txt"] == digest(edit),
               "the edit answered 0x%x never reached the server" % code)
def _log_size(d):
    try:
        return os.path.getsize(os.path.join(d.home, "daemon.log"))
    except OSError:
        return 0


def _log_since(d, offset):
    with open(os.path.join(d.home, "daemon.log"), errors="replace") as f:
        f.seek(offset)
        return f.read()


def folder_moved_during_held_download(c):
    """The session folder is moved away while the server holds up a download into a new
    sub-folder: when the answer comes, nothing appears at the folder's path (no skeleton
    without the folder's token). Moved back, the folder converges with nothing duplicated."""
    a, b = c.daemons
    a.write("seed.txt", b"seed\n")
    c.wait_idle()
    c.assert_converged()
    # Both daemons' downloads of the file are held up; the fault list empties once both
    # are waiting in the server.
    c.server.admin("fault", "add", "delay", "5", "--path", "/newdir/f.txt", "--count", "2")
    c.server.put(c.view_id, "newdir/f.txt", b"made on the server\n")
    wait_for(lambda: not c.server.admin("fault", "list")["faults"],
             "both downloads to be held up", 60, 0.05)
    away = b.folder + ".away"
    offset = _log_size(b)
    os.rename(b.folder, away)
    # The held answer reaches b about when it reaches a; b then gives up on the path.
    wait_for(lambda: os.path.exists(a.path("newdir/f.txt")), "a to get the file", 60)
    wait_for(lambda: "f.txt" in _log_since(b, offset), "b to handle the answer", 60)
    expect(not os.path.exists(b.folder), "something was made at the folder's path: %s" %
           (os.listdir(b.folder) if os.path.isdir(b.folder) else "a file"))
    os.rename(away, b.folder)
    b.wait_available()
    c.wait_idle()
    tree = c.assert_converged()
    expect(tree.get("newdir/f.txt") == digest(b"made on the server\n"), "file not synced")
    expect(sorted(tree) == ["newdir", "newdir/f.txt", "seed.txt"],
           "something was duplicated: %s" % sorted(tree))


def _intents(d):
    db = sqlite3.connect(os.path.join(d.config_dir, "db", "event-db.sqlite"))
    try:
        return db.execute("SELECT COUNT(*) FROM recycle_intent_table").fetchone()[0]
    except sqlite3.OperationalError:
        return 0
    finally:
        db.close()


def kill_while_removed_folder_is_checked(c):
    """kill -9 while a folder removed on the server is being checked in b's recycle bin. A
    file in it that was edited while b was down, keeping its size and time, has not reached
    the server; after the restart the bin's items are settled: the edit comes back out as a
    conflict copy and reaches everyone, and nothing stays in the bin without a row."""
    a, b = c.daemons
    for i in range(12):
        a.write("big/part%02d.bin" % i, os.urandom(8 * 1024 * 1024))
    a.write("big/note.txt", b"version one\n")
    # Files beside the folder, so that its removal is not most of the session's files
    # (which the removal hold would keep for the user's word).
    for i in range(4):
        a.write("keep%d.txt" % i, b"kept\n")
    c.wait_idle()
    c.assert_converged()
    b.stop()
    note = b.path("big/note.txt")
    before = os.stat(note)
    with open(note, "r+b") as f:
        f.write(b"VERSION ONE\n")
    os.utime(note, ns=(before.st_atime_ns, before.st_mtime_ns))
    shutil.rmtree(a.path("big"))
    a.wait_idle()
    bin_dir = os.path.join(b.folder, ".ZentoraWorkingDirectory", "#ZentRecycle")
    b.start()
    wait_for(lambda: os.path.isdir(bin_dir) and os.listdir(bin_dir), "the folder in the bin",
             60, 0.002)
    b.kill9()
    caught = _intents(b) > 0
    print("e2e: killed %s the check" % ("during" if caught else "after"))
    b.restart()
    c.wait_idle()
    tree = c.assert_converged()
    copies = [p for p in tree if is_conflict_copy(p) and p.endswith(".txt")]
    expect(len(copies) == 1 and tree[copies[0]] == digest(b"VERSION ONE\n"),
           "the edit made while b was down was lost: %s" % sorted(tree))
    expect(_intents(b) == 0, "a folder in the bin is still unchecked")
    db = sqlite3.connect(os.path.join(b.config_dir, "db", "event-db.sqlite"))
    try:
        rows = {r[0] for r in db.execute("SELECT path FROM recycle_bin_table")}
    finally:
        db.close()
    items = {"/" + n for n in os.listdir(bin_dir)}
    expect(items <= rows, "bin items without a row: %s" % sorted(items - rows))


def wait_idle_tells_the_truth(c):
    """With a pull interval of 20 s, wait-idle answers within a second when all is idle, only
    after the other daemon's change has arrived, at once (exit 5) for a paused session with
    work pending, and after a restart only once the session is back, resumed, pulled and
    rescanned (which brings back a file removed while the daemon was down)."""
    import time
    a, b = c.daemons
    c.wait_idle()
    began = time.monotonic()
    a.wait_idle()
    took = time.monotonic() - began
    expect(took < 1.5, "wait-idle took %.1f s with everything idle" % took)

    a.write("truth.txt", b"from a\n")
    a.wait_idle()
    b.wait_idle()
    expect(os.path.exists(b.path("truth.txt")), "b said idle before a's change arrived")

    b.ctl("pause", "--session-id", 1)
    b.write("while-paused.txt", b"waits\n")

    def pending(d):
        res = d.ctl("--json", "status", check=False)
        try:
            sessions = json.loads(res.stdout.strip().splitlines()[-1]).get("session_list")
        except (ValueError, IndexError):
            return False
        return bool(sessions) and sessions[0].get("unfinished_files", 0) > 0
    wait_for(lambda: pending(b), "the paused session's pending file", 30)
    res = b.ctl("wait-idle", "--timeout", 60, check=False)
    expect(res.returncode == 5 and "session 1 paused with" in res.stderr,
           "paused with work pending: %d %s" % (res.returncode, res.stderr))
    b.ctl("resume", "--session-id", 1)
    c.wait_idle()

    b.stop()
    os.remove(b.path("truth.txt"))  # removed while the daemon is down
    b.start()  # no wait for the session: wait-idle itself must wait for it
    b.wait_idle()
    res = b.ctl("--json", "status", check=False)
    sessions = json.loads(res.stdout.strip().splitlines()[-1]).get("session_list") or []
    expect(len(sessions) == 1 and sessions[0].get("state") == "idle",
           "idle said before the session was back: %s" % res.stdout)
    # A file missing after a restart comes back from the server (the default sync mode).
    expect(os.path.exists(b.path("truth.txt")),
           "idle said before the rescan after the restart had brought the file back")
    c.wait_idle()
    c.assert_converged()


def status_of(d):
    res = d.ctl("status", "--json", check=False)
    try:
        return json.loads(res.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {}


class TransferWatch:
    """Samples a daemon's transfers of some files: at each sample, the bytes moved of each
    file whose data is travelling then."""

    def __init__(self, d, kind, paths):
        self.d, self.kind, self.paths = d, kind, set("/" + p for p in paths)
        self.samples = []   # (time, {path: bytes moved})
        self.most = {}      # path -> the most bytes seen moved

    def sample(self):
        before = time.monotonic()
        workers = status_of(self.d).get("worker_list") or []
        now = (before + time.monotonic()) / 2  # when the daemon answered, about
        moving = {w["path"]: w["progress"] for w in workers
                  if w.get("status") == self.kind and w.get("path") in self.paths
                  and w.get("total_size", 0) > 0}
        for path, done in moving.items():
            self.most[path] = max(done, self.most.get(path, 0))
        self.samples.append((now, moving))

    def moved(self):
        return sum(self.most.values())

    def finished(self):
        return set(self.most) == self.paths and not self.samples[-1][1]

    def rate(self, since=0.0, files=None):
        """Bytes per second of the longest stretch of samples (after `since`) in which the
        same files moved (`files` of them, when given): the limit a set of transfers
        shares."""
        best = None
        run = []
        for t, moving in [s for s in self.samples if s[0] >= since] + [(None, None)]:
            if run and (moving is None or set(moving) != set(run[0][1])):
                if files is None or len(run[0][1]) == files:
                    if best is None or run[-1][0] - run[0][0] > best[-1][0] - best[0][0]:
                        best = run
                run = []
            if moving:
                run.append((t, moving))
        expect(best is not None and best[-1][0] - best[0][0] >= 1.5,
               "%s: no long enough stretch of %s: %s" % (self.d.name, self.kind, self.samples))
        (t0, m0), (t1, m1) = best[0], best[-1]
        return (sum(m1.values()) - sum(m0.values())) / (t1 - t0)


def sample_until(watches, done, deadline, what):
    """Samples every watch until done() holds."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        for w in watches:
            w.sample()
        if done():
            return
        time.sleep(0.1)
    raise E2EError("%s: not in %d s: %s" % (what, deadline, [w.samples[-3:] for w in watches]))


def expect_rate(measured, limit, what):
    print("e2e: %s: %.1f KiB/s (%+.1f %%)" % (what, measured / 1024,
                                             100.0 * (measured - limit) / limit))
    expect(abs(measured - limit) <= 0.15 * limit,
           "%s: %.0f B/s measured, the limit is %d B/s" % (what, measured, limit))


def bandwidth_limits(c):
    """Two uploads share one connection limit set with aerolithctl; the download on the other
    daemon holds to its daemon-wide limit, and a new limit set halfway holds within a
    second. Rates are measured from the transfers' progress."""
    a, b = c.daemons
    kib = 1024
    a.ctl("limit", "--up", "512KiB", "--connection-id", 1)
    b.ctl("limit", "--down", "256KiB")
    shown = b.ctl("limit").stdout
    expect("down 256KiB/s" in shown and "up none" in shown, "limit shows: " + shown)
    files = {"one.bin": os.urandom(2048 * kib), "two.bin": os.urandom(2048 * kib)}
    up = TransferWatch(a, "uploading", files)
    down = TransferWatch(b, "downloading", files)
    for name, data in files.items():
        a.write(name, data)

    # Each file goes down as soon as the server has it: the watches sample together.
    sample_until([up, down], lambda: up.finished() and down.moved() >= 1536 * kib, 90,
                 "the uploads and 1.5 MiB of the download")
    expect_rate(up.rate(files=2), 512 * kib, "two uploads sharing 512 KiB/s")
    expect_rate(down.rate(), 256 * kib, "download at 256 KiB/s")
    limits = status_of(b).get("limits") or {}
    expect(limits.get("limit_down") == 256 * kib and limits.get("rate_down", 0) > 0,
           "status shows no download limit and rate: %s" % limits)
    b.ctl("limit", "--down", "768KiB")
    changed = time.monotonic()
    sample_until([down], down.finished, 60, "the rest of the download")
    expect_rate(down.rate(since=changed + 1.0), 768 * kib, "download after the change")

    c.wait_idle()
    tree = c.assert_converged()
    expect(contents_of(tree) == {digest(v) for v in files.values()}, "contents differ")
    b.ctl("limit", "--reset")
    expect("down none" in b.ctl("limit").stdout, "the reset left a download limit")


def _status(d):
    res = d.ctl("status", "--json", check=False)
    try:
        return json.loads(res.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {}


def _paused_by(d, code, pending):
    """The session's state is paused for `code` with at least `pending` files waiting."""
    sessions = _status(d).get("session_list") or []
    return any(s.get("state") == "paused" and (s.get("last_error") or {}).get("code") == code
               and s.get("unfinished_files", 0) >= pending for s in sessions)


def _syncing_freely(d):
    sessions = _status(d).get("session_list") or []
    return bool(sessions) and all(s.get("state") != "paused" for s in sessions)


def metered_network_and_battery_pause_transfers(c):
    """On a bus standing in for the system bus: a metered connection pauses a's transfers
    while its folder watcher and pulls go on (status says why and what waits); 'metered
    allow' overrides it; an unmetered connection resumes; a battery below the threshold
    pauses the same way. b has no system bus and logs no error about it."""
    from system_bus import FakeSystemBus, missing_tools
    missing = missing_tools()
    if missing:
        raise E2EError("missing " + missing + " (scripts/deps.sh installs it)")
    a, b = c.daemons
    bus = FakeSystemBus(os.path.join(c.tmp, "system-bus"))
    try:
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        with open(a.conf, "a") as f:
            f.write("pause_on_battery_below = 20\n")
        a.stop()
        a.restart()
        c.wait_idle()

        bus.set_metered_own_signal(1)  # yes
        a.write("while-metered.txt", b"written on a metered network\n")
        c.server.put(c.view_id, "from-server.txt", b"made on the server\n")
        wait_for(lambda: _paused_by(a, -110, 2), "a paused on the metered network", 30)
        expect("while-metered.txt" not in c.server.ls(c.view_id), "uploaded while metered")
        expect(not os.path.exists(a.path("from-server.txt")), "downloaded while metered")
        expect("metered" in a.ctl("status").stdout, "status does not say why")

        a.ctl("metered", "allow")
        wait_for(lambda: "while-metered.txt" in c.server.ls(c.view_id)
                 and os.path.exists(a.path("from-server.txt")), "sync after 'metered allow'", 60)
        a.ctl("metered", "auto")
        a.write("second.txt", b"waits again\n")
        wait_for(lambda: _paused_by(a, -110, 1), "a paused again after 'metered auto'", 30)

        bus.set_metered(3)  # guess-yes: still metered
        bus.set_metered(2)  # no
        wait_for(lambda: "second.txt" in c.server.ls(c.view_id), "upload once unmetered", 60)
        wait_for(lambda: _syncing_freely(a), "a's pause to end", 30)

        bus.set_battery(True, 60.0)
        bus.set_battery(True, 10.0)
        a.write("on-battery.txt", b"written on a low battery\n")
        wait_for(lambda: _paused_by(a, -111, 1), "a paused on the low battery", 30)
        expect("on-battery.txt" not in c.server.ls(c.view_id), "uploaded on a low battery")
        bus.set_battery(True, 80.0)
        wait_for(lambda: "on-battery.txt" in c.server.ls(c.view_id), "upload once charged", 60)

        c.wait_idle()
        c.assert_converged()
        for d in (a, b):
            log = daemon_log(d)
            expect("[ERROR]" not in log, d.name + " logged an error: " + "".join(
                line + "\n" for line in log.splitlines() if "[ERROR]" in line))
    finally:
        os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        bus.close()


def history_lists_versions_by_computer(c):
    """Three edits on A are three versions in B's history, each named after A's computer,
    newest first; against a server that keeps no history the verb says so and fails."""
    a, b = c.daemons
    for i in range(3):
        a.write("notes/plan.txt", b"plan, edit %d\n" % i)
        c.wait_idle()
    c.assert_converged()
    # The path is resolved by its words (".." included), not on disk.
    res = b.ctl("--json", "history", os.path.join(b.path("notes"), "..", "notes", "plan.txt"))
    versions = json.loads(res.stdout)["versions"]
    expect(len(versions) == 3, "expected three versions, got %s" % versions)
    expect(all(v["computer"] == a.name and not v["removed"] for v in versions),
           "versions not named after %s: %s" % (a.name, versions))
    ids = [v["version"] for v in versions]
    expect(ids == sorted(ids, reverse=True), "versions not newest first: %s" % ids)
    expect(versions[0]["hash"] != versions[2]["hash"], "the versions share one content")

    # What was removed shows in "removed", with its last version.
    os.remove(a.path("notes/plan.txt"))
    c.wait_idle()
    res = b.ctl("--json", "removed", b.path("notes"), "--since", "10m")
    removed = json.loads(res.stdout)["removed"]
    expect([r["path"] for r in removed] == ["/notes/plan.txt"] and removed[0]["version"] == ids[0],
           "removal not listed with its last version: %s" % removed)

    c.server.stop()
    c.server.extra_args = ["--history-days", "0"]
    c.server.start()
    res = b.ctl("history", b.path("notes/plan.txt"), check=False)
    expect(res.returncode == 1 and "the server keeps no history" in res.stderr,
           "history against a server without history: %d %r" % (res.returncode, res.stderr))


SCENARIOS = {f.__name__: f for f in (
    basic_both_ways, large_file_delta, conflict_both_edited, edit_against_removal,
    folder_removal_keeps_edit_made_while_down, removal_races_addition,
    folder_removal_after_change_below, removal_over_unchanged_pending_upload,
    filter_hides_then_readmits, exclude_keeps_copies_then_include,
    remove_and_add_session_back, kill_daemon_mid_transfer, server_restart_mid_transfer,
    same_size_edit_keeping_time, unsendable_names_stay_local, recycle_bin_kept_across_restart,
    held_pull_brings_changes_early, refused_upload_reaches_the_other_side,
    folder_moved_during_held_download, kill_while_removed_folder_is_checked,
    wait_idle_tells_the_truth,
    bandwidth_limits,
    metered_network_and_battery_pause_transfers,
    history_lists_versions_by_computer)}


# Scenarios that need other daemon settings than the harness's.
CLUSTER_OPTIONS = {"held_pull_brings_changes_early": {"pull_interval": 20},
                   "wait_idle_tells_the_truth": {"pull_interval": 20}}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in SCENARIOS:
        print("usage: scenarios.py BUILD_DIR {%s}" % "|".join(SCENARIOS), file=sys.stderr)
        return 2
    cluster = Cluster(sys.argv[1], **CLUSTER_OPTIONS.get(sys.argv[2], {}))
    failed = True
    try:
        SCENARIOS[sys.argv[2]](cluster)
        failed = False
        print("e2e: %s passed" % sys.argv[2])
    except E2EError as e:
        print("e2e: %s FAILED: %s" % (sys.argv[2], e), file=sys.stderr)
    finally:
        cluster.close(failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
