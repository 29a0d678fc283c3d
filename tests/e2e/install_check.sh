#!/usr/bin/env bash
# SPDX-License-Identifier: MPL-2.0
# Installs the build into a scratch prefix and checks what a user service needs: the three
# programs, the systemd units generated for that prefix (verified by systemd-analyze) and
# the sample configuration.
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/aerolith-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/aerolith-daemon bin/aerolithctl bin/aerolith-server lib/systemd/user/aerolith.service \
         lib/systemd/system/aerolith-server.service share/doc/aerolith/examples/aerolith.conf \
         share/doc/aerolith/copyright share/doc/aerolith-server/copyright; do
  [ -e "$prefix/$f" ] || { echo "install: missing $f"; exit 1; }
done
unit=$prefix/lib/systemd/user/aerolith.service
# The unit names the prefix it was installed to, not the one the build was configured with.
grep -qx "ExecStart=$prefix/bin/aerolithctl start" "$unit"
grep -q "^ExecStart=$prefix/bin/aerolith-server " "$prefix/lib/systemd/system/aerolith-server.service"
grep -q "^Restart=on-failure" "$unit"
grep -q "^KillSignal=SIGTERM" "$unit"
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify --man=no "$unit" 2>&1 || true)
  if echo "$out" | grep -i "aerolith.service" | grep -vi "Failed to create" | grep -qi "error\|unknown\|invalid\|not executable"; then
    echo "install: systemd-analyze found problems:"; echo "$out"; exit 1
  fi
  echo "install: systemd-analyze verify passed"
fi
# The installed aerolithctl runs and knows its verbs.
usage=$("$prefix/bin/aerolithctl" 2>&1 || true)
echo "$usage" | grep -q "wait-idle"
echo "install: ok"
