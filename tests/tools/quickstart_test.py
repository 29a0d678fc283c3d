# SPDX-License-Identifier: MPL-2.0
"""The README's quick start, word for word, on an empty home directory: every command runs
as written (against the real server with TLS, its certificate trusted through the default
store that SSL_CERT_FILE points at) and must print exactly what the README shows. Then the
modes of what the daemon and aerolithctl made, and the synced files' modes as before; then
reconnect, disconnect and connect again, each followed by a restart, which must bring back
exactly the connection and session the user has.

    python3 tests/tools/quickstart_test.py BUILD_DIR SOURCE_DIR
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from aerolith_e2e import Build, E2EError, Server, wait_for  # noqa: E402

SERVER_NAME = "files.example.org"
SERVER_PORT = "7070"


def quickstart_steps(readme):
    """[(command, expected output)] of the README's quick start block."""
    with open(readme) as f:
        text = f.read()
    block = text.split("<!-- quickstart -->", 1)[1].split("<!-- /quickstart -->", 1)[0]
    lines = block.split("```console\n", 1)[1].split("```", 1)[0].splitlines()
    steps = []
    for line in lines:
        if line.startswith("$ "):
            steps.append([line[2:], ""])
        elif steps:
            steps[-1][1] += line + "\n"
    return steps


def make_certificate(work):
    cert = os.path.join(work, "server.crt")
    key = os.path.join(work, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def check_modes(home):
    """What the daemon and aerolithctl made is for its owner only; a synced file is not."""
    state = os.path.join(home, ".local/state/aerolith")
    session = os.path.join(state, "sessions/1")
    expected = {
        ".config/aerolith": 0o700,
        ".config/aerolith/aerolith.conf": 0o600,
        ".config/aerolith/token": 0o600,
        ".config/aerolithctl/remembered.json": 0o600,
        ".local/state/aerolith": 0o700,
        "Sync/.ZentoraWorkingDirectory": 0o700,
        "Sync/welcome.txt": 0o644,
        "Sync/local.txt": 0o644,
    }
    for name in ("daemon.log", "daemon.pid", "daemon.lock", "aerolithctl.state",
                 "aerolithctl.state.lock", "filter.sqlite", "file-status.sqlite"):
        expected[os.path.join(state, name)] = 0o600
    for name in ("", "db", "db/sign", "conf"):
        expected[os.path.join(session, name)] = 0o700
    expected[os.path.join(session, "db/event-db.sqlite")] = 0o600
    problems = []
    for path, want in expected.items():
        full = os.path.join(home, path)
        if mode(full) != want:
            problems.append("%s is %o, not %o" % (full, mode(full), want))
    # Every file of the session's directory (databases and their journals, signatures,
    # filters, the lock) and every journal of the daemon's databases.
    found = [os.path.join(d, f) for d, _, files in os.walk(session) for f in files]
    found += [os.path.join(state, f) for f in os.listdir(state) if "sqlite-" in f]
    signatures = sum("/db/sign/" in path for path in found)
    for path in found:
        if mode(path) != 0o600:
            problems.append("%s is %o, not 600" % (path, mode(path)))
    if signatures == 0:
        problems.append("no signature file was stored")
    if problems:
        raise E2EError("modes: " + "; ".join(problems))


def run_quickstart(build, source, work, server, token):
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.pop("AEROLITHCTL_STATE", None)
    env.pop("AEROLITH_DAEMON", None)
    env.update(HOME=home, SSL_CERT_FILE=server.tls[0],
               PATH=os.path.join(build.dir, "tools") + os.pathsep + env.get("PATH", ""))
    for command, expected in quickstart_steps(os.path.join(source, "README.md")):
        here = lambda text: text.replace(SERVER_NAME, "localhost").replace(
            SERVER_PORT, str(server.port))
        run, expected = here(command), here(expected)
        stdin = (token + "\n") if "cat >" in run else ""
        res = subprocess.run(["bash", "-c", run], input=stdin, capture_output=True, text=True,
                             env=env, cwd=home, timeout=180)
        if res.returncode != 0 or res.stdout != expected or res.stderr != "":
            raise E2EError("step %r: status %d\nprinted:\n%s\nexpected:\n%s\nerrors:\n%s" % (
                command, res.returncode, res.stdout, expected, res.stderr))
    return home, env


def check_no_error_lines(home):
    """A sync over TLS, down and up, is an ordinary day: nothing a person has to look at is
    logged, neither in the daemon's log nor on what start printed."""
    state = os.path.join(home, ".local/state/aerolith")
    for name in ("daemon.log", "start.log"):
        with open(os.path.join(state, name), errors="replace") as f:
            # The delta engine's own messages have no tag: "xio.cpp (88): open: Error Code 2".
            errors = [line for line in f if "[ERROR]" in line or "[CRIT]" in line
                      or ("Error Code" in line and "[" not in line)]
        if errors:
            raise E2EError("%s holds error lines: %s" % (name, errors[:5]))


def ctl(env, *args):
    return subprocess.run(["aerolithctl"] + list(args), capture_output=True, text=True,
                          env=env, timeout=180)


def shell(env, command, expected):
    """Runs a command as the user types it; it must print exactly `expected`."""
    res = subprocess.run(["bash", "-c", command], capture_output=True, text=True, env=env,
                         cwd=env["HOME"], timeout=180)
    if res.returncode != 0 or res.stdout != expected or res.stderr != "":
        raise E2EError("%r: status %d\nprinted:\n%s\nexpected:\n%s\nerrors:\n%s" % (
            command, res.returncode, res.stdout, expected, res.stderr))


def held(env):
    """(connection ids, session ids) the daemon holds; None while no daemon answers."""
    res = ctl(env, "status", "--json")
    if res.returncode not in (0, 1):
        return None
    status = json.loads(res.stdout)
    return ([c["connection_id"] for c in status.get("connection_list") or []],
            [s["session_id"] for s in status.get("session_list") or []
             if not s.get("remembered_only")])


def restart(env, said):
    """stop, then the Quick start's start again, until its output holds `said`."""
    state = os.path.join(env["HOME"], ".local/state/aerolith")
    if ctl(env, "stop").returncode != 0:
        raise E2EError("stop failed")
    wait_for(lambda: not os.path.exists(os.path.join(state, "aerolithctl.state")),
             "the daemon to stop", 60)
    log = os.path.join(state, "start.log")
    os.unlink(log)  # what the last start said must not pass for this one
    subprocess.run(["bash", "-c", "aerolithctl start >~/.local/state/aerolith/start.log 2>&1 &"],
                   env=env, cwd=env["HOME"], check=True)

    def output():
        with open(log, errors="replace") as f:
            return f.read()
    wait_for(lambda: os.path.exists(log) and said in output(), "start to say %r" % said, 60)
    if "sending the remembered" in output():
        raise E2EError("start after a restart:\n%s" % output())


def reconnect_and_restart(env, server, view, connect):
    """connect, reconnect and disconnect, each followed by a restart: the daemon comes back
    with exactly the connection and session the user has, and they sync."""
    home = env["HOME"]
    both = ([1], [1])
    sent = "sent the remembered connections (1) and sessions (1) to the daemon"

    def syncs(name):
        server.put(view, name, name.encode())
        wait_for(lambda: os.path.exists(os.path.join(home, "Sync", name)), name + " here", 60)

    restart(env, sent)
    wait_for(lambda: held(env) == both, "connection 1 and session 1", 30)

    reconnect = connect.replace("aerolithctl connect", "aerolithctl reconnect --connection-id 1")
    where = "alice@localhost:%d, TLS" % server.port
    shell(env, reconnect, "changed connection 1 (%s)\n" % where)
    restart(env, sent)
    wait_for(lambda: held(env) == both, "connection 1 and session 1 after reconnect", 30)
    syncs("after-reconnect.txt")

    shell(env, "aerolithctl disconnect --connection-id 1", "removed connection 1\n")
    restart(env, "session 1 waits for connection 1")
    if held(env) != ([], []):
        raise E2EError("after disconnect and restart the daemon holds %s" % (held(env),))

    shell(env, connect, "added connection 1 (%s)\n"
          "sent the remembered connections (0) and sessions (1) to the daemon\n" % where)
    restart(env, sent)
    wait_for(lambda: held(env) == both, "connection 1 and session 1 after connect", 30)
    syncs("after-connect.txt")


def main():
    build = Build(sys.argv[1])
    source = sys.argv[2]
    os.umask(0o022)
    work = tempfile.mkdtemp(prefix="aerolith-quickstart.")
    server = None
    env = None
    ok = False
    try:
        server = Server(build, os.path.join(work, "server-root"), tls=make_certificate(work))
        token = server.admin("add-user", "alice")["token"]
        view = server.admin("add-view", "docs")["view_id"]
        server.admin("grant", view, "alice", "rw")
        welcome = os.path.join(work, "welcome.txt")
        with open(welcome, "w") as f:
            f.write("welcome\n")
        server.admin("put", view, "/welcome.txt", welcome)
        server.start()
        home, env = run_quickstart(build, source, work, server, token)
        # A local file travels up, which stores its signature (only files of more than
        # 64 KiB keep one).
        with open(os.path.join(home, "Sync/local.txt"), "w") as f:
            f.write("made here\n" * 10000)
        res = ctl(env, "wait-idle", "--timeout", "120")
        if res.returncode != 0:
            raise E2EError("wait-idle: %s" % res.stderr)
        wait_for(lambda: "local.txt" in server.ls(view), "local.txt on the server", 60)
        check_modes(home)
        check_no_error_lines(home)
        connect = [step for step, _ in quickstart_steps(os.path.join(source, "README.md"))
                   if step.startswith("aerolithctl connect")][0]
        connect = connect.replace(SERVER_NAME, "localhost").replace(SERVER_PORT,
                                                                   str(server.port))
        reconnect_and_restart(env, server, view, connect)
        ok = True
    finally:
        if env is not None:
            state = os.path.join(env["HOME"], ".local/state/aerolith/aerolithctl.state")
            ctl(env, "stop")
            try:
                wait_for(lambda: not os.path.exists(state), "the daemon to stop", 60)
            except E2EError:
                ok = False
        if server is not None:
            server.stop()
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("quickstart: kept %s" % work, file=sys.stderr)
            log = os.path.join(work, "home/.local/state/aerolith/start.log")
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    print(f.read()[-4000:], file=sys.stderr)
    print("quickstart: ok")


if __name__ == "__main__":
    try:
        main()
    except E2EError as e:
        print("quickstart: FAILED: %s" % e, file=sys.stderr)
        sys.exit(1)
