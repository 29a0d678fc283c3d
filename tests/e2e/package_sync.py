# SPDX-License-Identifier: MPL-2.0
"""One real sync with the programs of unpacked packages: the unpacked aerolith-server, and
the unpacked aerolithctl starting the unpacked daemon. A file made in the daemon's folder
reaches the server, and a file put on the server reaches the folder.

    python3 package_sync.py BINDIR
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aerolith_e2e import Build, Cluster, E2EError  # noqa: E402


def main():
    bindir = sys.argv[1]
    cluster = Cluster(Build(bindir, installed=True), daemons=1)
    failed = True
    try:
        (daemon,) = cluster.daemons
        daemon.write("from-the-folder/data.bin", os.urandom(300000))
        cluster.server.put(cluster.view_id, "from-the-server.txt", b"put on the server\n")
        cluster.wait_idle()
        # Both files are in the folder and on the server, with the same content.
        tree = cluster.assert_converged()
        for rel in ("from-the-folder/data.bin", "from-the-server.txt"):
            if rel not in tree:
                raise E2EError("not synced: " + rel)
        failed = False
        print("package: the unpacked programs synced a file each way")
    finally:
        cluster.close(failed=failed)


if __name__ == "__main__":
    try:
        main()
    except E2EError as e:
        print("package: " + str(e), file=sys.stderr)
        sys.exit(1)
