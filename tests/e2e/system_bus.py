# SPDX-License-Identifier: MPL-2.0
"""A private bus that stands in for the system bus, with the NetworkManager and UPower
stand-ins of python3-dbusmock on it, driven through busctl. The daemon finds it through
DBUS_SYSTEM_BUS_ADDRESS."""

import os
import shutil
import subprocess

from aerolith_e2e import E2EError, wait_for

# The Debian interpreter: python3-dbusmock is installed for it, not for another python3
# that may come first on PATH.
SYSTEM_PYTHON = "/usr/bin/python3"
NM = ("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager")
UPOWER = ("org.freedesktop.UPower", "/org/freedesktop/UPower")
DISPLAY = ("org.freedesktop.UPower", "/org/freedesktop/UPower/devices/DisplayDevice")
MOCK = "org.freedesktop.DBus.Mock"


def missing_tools():
    """What this machine lacks to run the bus ("" when nothing)."""
    if not shutil.which("dbus-daemon") or not shutil.which("busctl"):
        return "dbus-daemon or busctl"
    res = subprocess.run([SYSTEM_PYTHON, "-c", "import dbusmock"], capture_output=True)
    return "" if res.returncode == 0 else "python3-dbusmock"


class FakeSystemBus:
    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        self.address = "unix:path=" + os.path.join(directory, "bus")
        self.procs = []
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self._spawn(["dbus-daemon", "--session", "--nofork", "--address=" + self.address],
                    "bus", env)
        wait_for(lambda: os.path.exists(os.path.join(directory, "bus")), "the private bus", 10)
        for template in ("networkmanager", "upower"):
            self._spawn([SYSTEM_PYTHON, "-m", "dbusmock", "--system", "--template", template],
                        template, env)
        wait_for(lambda: self._has(NM[0]) and self._has(UPOWER[0]), "the dbusmock services", 20)
        # The template lacks NetworkManager's Metered; it starts as unknown (0).
        self.call(NM, "AddProperty", "ssv", NM[0], "Metered", "u", 0)

    def _spawn(self, cmd, name, env):
        log = open(os.path.join(self.dir, name + ".log"), "w")
        self.procs.append(subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, env=env))

    def _busctl(self, *args, check=True):
        res = subprocess.run(["busctl", "--address=" + self.address] + [str(a) for a in args],
                             capture_output=True, text=True, timeout=30)
        if check and res.returncode != 0:
            raise E2EError("busctl %s: %s" % (" ".join(map(str, args)), res.stderr.strip()))
        return res

    def _has(self, name):
        res = self._busctl("call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", "s", name, check=False)
        return res.returncode == 0 and res.stdout.strip() == "b true"

    def call(self, obj, method, signature, *args):
        self._busctl("call", obj[0], obj[1], MOCK, method, signature, *args)

    def set_metered_own_signal(self, value):
        """NetworkManager's own PropertiesChanged signal (the template's SetProperty)."""
        self.call(NM, "SetProperty", "sssv", NM[1], NM[0], "Metered", "u", value)

    def set_metered(self, value):
        """The standard properties interface's PropertiesChanged signal."""
        self.call(NM, "UpdateProperties", "sa{sv}", NM[0], 1, "Metered", "u", value)

    def set_battery(self, on_battery, percent):
        self.call(DISPLAY, "UpdateProperties", "sa{sv}", "org.freedesktop.UPower.Device", 1,
                  "Percentage", "d", percent)
        self.call(UPOWER, "UpdateProperties", "sa{sv}", UPOWER[0], 1, "OnBattery", "b",
                  "true" if on_battery else "false")

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
