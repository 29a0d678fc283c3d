#!/usr/bin/env bash
# SPDX-License-Identifier: MPL-2.0
# The Debian packages as a user gets them: builds both from a build tree, runs lintian on
# them (no error, no warning without an override), unpacks them into a scratch root and
# checks that every path their units and aerolithctl name is in that root, that the man
# page documents what the bash completion offers, and that the unpacked programs sync.
#
#   tests/e2e/package_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/aerolith-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

# ---- the packages ----
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack failed"
fi
daemon_deb=$(ls "$work"/out/aerolith_*.deb)
server_deb=$(ls "$work"/out/aerolith-server_*.deb)
echo "package: built $(basename "$daemon_deb") and $(basename "$server_deb")"
for deb in "$daemon_deb" "$server_deb"; do
  [ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "$(basename "$deb"): Section is not net"
  dpkg-deb -f "$deb" Depends | grep -q 'libc6' ||
    fail "$(basename "$deb"): no dependencies from the shared-library scan"
done

# ---- lintian ----
# --fail-on warning: a warning passes only when the package carries an override for it.
if ! lintian --fail-on error,warning --display-info --tag-display-limit 0 "$daemon_deb" "$server_deb" \
     >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian found problems"
fi
grep -v 'running with root privileges' "$work/lintian.log" || true
# The hardening tags are only informational to lintian; the packages must not carry any.
if grep -E '^[EWI]: .*hardening-' "$work/lintian.log"; then
  fail "lintian finds programs built without the hardening flags"
fi
echo "package: lintian passed"
dpkg-deb -f "$daemon_deb" Recommends | grep -qw bash-completion ||
  fail "$(basename "$daemon_deb") does not recommend bash-completion"

# ---- the unpacked tree ----
root=$work/root
dpkg-deb -x "$daemon_deb" "$root"
dpkg-deb -x "$server_deb" "$root"

# Every program a unit runs, every file it reads and every page it names as documentation.
in_root() { [ -e "$root$1" ] || fail "$2 names $1, which no package holds"; }
units=("$root"/usr/lib/systemd/user/aerolith.service
       "$root"/usr/lib/systemd/system/aerolith-server.service)
for unit in "${units[@]}"; do
  [ -f "$unit" ] || fail "missing unit ${unit#"$root"}"
  name=$(basename "$unit")
  while IFS='=' read -r key value; do
    case $key in
      Exec*)
        program=${value%% *}
        program=${program#[-@+!]}
        [ -x "$root$program" ] || fail "$name runs $program, which no package holds" ;;
      Documentation)
        for doc in $value; do
          case $doc in
            man:*)
              page=${doc#man:}
              section=${page##*(}; section=${section%)}
              in_root "/usr/share/man/man$section/${page%(*}.$section.gz" "$name" ;;
            file://*) in_root "${doc#file://}" "$name" ;;
          esac
        done ;;
    esac
  done <"$unit"
  grep -q '^\[Install\]' "$unit" || fail "$name cannot be enabled"
done
grep -qx 'ExecStart=/usr/bin/aerolithctl start' "$root/usr/lib/systemd/user/aerolith.service" ||
  fail "the user unit does not run the installed aerolithctl start"
# The units, with their programs taken from the scratch root, pass systemd's own checks.
mkdir -p "$work/verify"
for unit in "${units[@]}"; do
  sed "s#=\([-@+!]*\)/usr/bin/#=\1$root/usr/bin/#" "$unit" >"$work/verify/$(basename "$unit")"
done
systemd-analyze verify --man=no "$work"/verify/*.service >"$work/verify.log" 2>&1 || true
if grep -i 'aerolith' "$work/verify.log" | grep -vi 'Failed to create' |
   grep -qi 'error\|unknown\|invalid\|not executable\|ignoring'; then
  cat "$work/verify.log"
  fail "systemd-analyze found problems in the units"
fi
# aerolithctl runs the daemon beside its own executable.
[ -x "$root/usr/bin/aerolith-daemon" ] || fail "no aerolith-daemon beside aerolithctl"
# Every absolute path of the system's own tree that a packaged program names is there.
for program in "$root"/usr/bin/*; do
  while read -r path; do
    [ -e "$root$path" ] || [ -e "$path" ] ||
      fail "$(basename "$program") names $path, which neither a package nor the system holds"
  done < <(strings "$program" | grep -oE '^/(usr|etc|lib|opt)/[^ %:]*[^ %:/.]$' | sort -u)
done
for f in /usr/share/doc/aerolith/examples/aerolith.conf \
         /usr/share/bash-completion/completions/aerolithctl \
         /usr/share/doc/aerolith/copyright /usr/share/doc/aerolith/changelog.gz \
         /usr/share/doc/aerolith-server/copyright /usr/share/doc/aerolith-server/changelog.gz \
         /usr/share/man/man1/aerolith-daemon.1.gz /usr/share/man/man1/aerolithctl.1.gz \
         /usr/share/man/man1/aerolith-server.1.gz; do
  in_root "$f" "the package layout"
done
echo "package: every path the units and programs name is in the packages"
for package in aerolith aerolith-server; do
  grep -qx 'License: MPL-2.0' "$root/usr/share/doc/$package/copyright" ||
    fail "$package's copyright names no MPL-2.0 licence"
done

# ---- completion and man page ----
completion=$root/usr/share/bash-completion/completions/aerolithctl
manual=$(MANWIDTH=1000 man -l "$root/usr/share/man/man1/aerolithctl.1.gz" 2>/dev/null)
# shellcheck disable=SC1090
words=$(bash -c 'source "$1"
  for verb in "${!_aerolithctl_verbs[@]}"; do echo "$verb"; echo ${_aerolithctl_verbs[$verb]} | tr " " "\n"; done
  echo $_aerolithctl_global | tr " " "\n"' _ "$completion" | grep -v '^--no-' | sort -u)
for word in $words; do
  grep -qe "$word\b" <<<"$manual" || fail "aerolithctl(1) does not document $word, which completion offers"
done
offered=$(bash -c 'source "$1"; COMP_WORDS=(aerolithctl --state x st); COMP_CWORD=3; _aerolithctl
  printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" | sort | tr '\n' ' ')
[ "$offered" = "start status stop " ] || fail "completing 'st' offers '$offered'"
echo "package: the man page documents every verb and option that completion offers"

# The program's own help is the truth: completion offers each verb it lists and each
# option of that verb's help.
ctl=$root/usr/bin/aerolithctl
verbs=$("$ctl" --help | sed -n '/^verbs:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$verbs" ] || fail "aerolithctl --help lists no verbs"
for verb in $verbs; do
  [ "$verb" = help ] && continue
  offered=$(bash -c 'source "$1"; [[ -v _aerolithctl_verbs[$2] ]] || exit 1
    echo ${_aerolithctl_verbs[$2]} $_aerolithctl_global' _ "$completion" "$verb") ||
    fail "completion does not know the verb $verb"
  for option in $("$ctl" "$verb" --help | grep -oE '^  (-[a-z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+'); do
    grep -qw -e "$option" <<<"$offered" || fail "completion of $verb does not offer $option"
  done
done
echo "package: completion offers every verb and option of aerolithctl's help"

# ---- one real sync with the unpacked programs ----
python3 "$here/package_sync.py" "$root/usr/bin"
echo "package: ok"
