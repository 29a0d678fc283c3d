# SPDX-License-Identifier: MPL-2.0
"""Two Syncthing instances on loopback, as the reference of bench/sync_vs_peer.py.

Each instance gets its own home directory, GUI/REST port and sync port. Everything that
leaves the machine is off (global and local discovery, relays, NAT traversal, usage
reporting, crash reports, automatic upgrades); everything else keeps Syncthing's defaults
(fsync on, watcher on with a 10 s delay, 128 KiB blocks for small files), except the low
process priority, which is off so that both systems compete for the processor alike.
"""

import json
import os
import shutil
import subprocess
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

from aerolith_e2e import E2EError, free_port, wait_for


def ensure_installed():
    """Installs Debian's syncthing when it is missing (a benchmark-only dependency)."""
    if shutil.which("syncthing"):
        return
    if os.geteuid() != 0:
        raise E2EError("syncthing is not installed; run: apt-get install -y syncthing")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "syncthing"], check=True, env=env)


def version():
    res = subprocess.run(["syncthing", "--version"], capture_output=True, text=True)
    return res.stdout.strip().split(" (")[0]


OPTIONS_OFF = {
    "globalAnnounceEnabled": "false",
    "localAnnounceEnabled": "false",
    "relaysEnabled": "false",
    "natEnabled": "false",
    "urAccepted": "-1",
    "autoUpgradeIntervalH": "0",
    "startBrowser": "false",
    "crashReportingEnabled": "false",
    "setLowPriority": "false",
}


class Instance:
    """One `syncthing serve` process with its REST interface."""

    def __init__(self, root, name):
        self.name = name
        self.home = os.path.join(root, "syncthing-" + name)
        self.gui_port = free_port()
        self.sync_port = free_port()
        self.proc = None
        subprocess.run(["syncthing", "generate", "--home=" + self.home, "--no-default-folder"],
                       check=True, capture_output=True)
        conf = os.path.join(self.home, "config.xml")
        tree = ET.parse(conf)
        cfg = tree.getroot()
        self.device_id = cfg.find("device").get("id")
        self.api_key = cfg.find("gui/apikey").text
        cfg.find("gui/address").text = "127.0.0.1:%d" % self.gui_port
        options = cfg.find("options")
        options.find("listenAddress").text = "tcp://127.0.0.1:%d" % self.sync_port
        for key, value in OPTIONS_OFF.items():
            options.find(key).text = value
        tree.write(conf)

    def start(self):
        env = dict(os.environ, STNOUPGRADE="1", STNORESTART="1")
        log = open(os.path.join(self.home, "syncthing.log"), "a")
        self.proc = subprocess.Popen(
            ["syncthing", "serve", "--home=" + self.home, "--no-browser", "--no-restart",
             "--no-upgrade", "--logfile=-"], stdout=log, stderr=subprocess.STDOUT, env=env)

        def answering():
            try:
                return self.get("/rest/system/ping").get("ping") == "pong"
            except (OSError, ValueError):
                return False
        wait_for(answering, "syncthing %s to answer" % self.name, 60, interval=0.2)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    # ---- REST ----

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.gui_port, path),
                                     data=data, method=method,
                                     headers={"X-API-Key": self.api_key,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as res:
            text = res.read().decode()
        return json.loads(text) if text.strip() else {}

    def get(self, path):
        return self.request("GET", path)

    def add_device(self, other):
        self.request("POST", "/rest/config/devices", {
            "deviceID": other.device_id, "name": other.name,
            "addresses": ["tcp://127.0.0.1:%d" % other.sync_port]})

    def add_folder(self, folder_id, path, devices, watch_delay):
        self.request("POST", "/rest/config/folders", {
            "id": folder_id, "label": folder_id, "path": path, "type": "sendreceive",
            "devices": [{"deviceID": d.device_id} for d in devices],
            "fsWatcherEnabled": True, "fsWatcherDelayS": watch_delay})

    def set_watch_delay(self, folder_id, seconds):
        self.request("PATCH", "/rest/config/folders/" + folder_id, {"fsWatcherDelayS": seconds})

    def connected_to(self, other):
        try:
            conns = self.get("/rest/system/connections")["connections"]
        except (OSError, ValueError, KeyError):
            return False
        return conns.get(other.device_id, {}).get("connected", False)

    def bytes_total(self):
        """Bytes this instance sent and received on its device connections so far."""
        total = self.get("/rest/system/connections")["total"]
        return total["inBytesTotal"] + total["outBytesTotal"]

    def folder_idle(self, folder_id):
        try:
            status = self.get("/rest/db/status?folder=" + folder_id)
        except (OSError, ValueError, urllib.error.HTTPError):
            return False
        return status.get("state") == "idle" and status.get("needTotalItems", 1) == 0

    def serving_pid(self):
        """The process that syncs: `syncthing serve` runs it as a child of a small monitor
        process (which only restarts it and passes its log on). Any of the monitor's
        threads may have started it."""
        children = []
        try:
            for task in os.listdir("/proc/%d/task" % self.proc.pid):
                with open("/proc/%d/task/%s/children" % (self.proc.pid, task)) as f:
                    children += f.read().split()
        except OSError:
            pass
        return int(children[0]) if children else self.proc.pid


class Pair:
    """Two instances that know each other and share folders by id."""

    def __init__(self, root, names=("a", "b")):
        self.a, self.b = [Instance(root, n) for n in names]
        self.folders = {}
        for inst in (self.a, self.b):
            inst.start()
        self.a.add_device(self.b)
        self.b.add_device(self.a)
        wait_for(lambda: self.a.connected_to(self.b) and self.b.connected_to(self.a),
                 "the two syncthing instances to connect", 120, interval=0.2)

    def share(self, folder_id, path_a, path_b, watch_delay):
        for path in (path_a, path_b):
            os.makedirs(path, exist_ok=True)
        self.a.add_folder(folder_id, path_a, (self.a, self.b), watch_delay)
        self.b.add_folder(folder_id, path_b, (self.a, self.b), watch_delay)
        self.folders[folder_id] = (path_a, path_b)

    def wait_idle(self, folder_id, deadline):
        wait_for(lambda: self.a.folder_idle(folder_id) and self.b.folder_idle(folder_id),
                 "syncthing folder %s to be idle on both" % folder_id, deadline, interval=0.2)

    def set_watch_delay(self, folder_id, seconds, deadline):
        # The folder restarts with its new configuration (and scans); wait for that.
        for inst in (self.a, self.b):
            inst.set_watch_delay(folder_id, seconds)
        self.wait_idle(folder_id, deadline)

    def processes(self):
        return (self.a, self.b)

    def stop(self):
        for inst in (self.a, self.b):
            inst.stop()
