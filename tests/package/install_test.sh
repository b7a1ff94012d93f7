#!/usr/bin/env bash
# Installs the Debian package on this machine, checks what it put where, runs the installed
# programs, removes the package again and checks that nothing of it is left: the machine is as
# it was before. Needs root (CI runs it as root) and a machine without another Quenzel install.
#
#   tests/package/install_test.sh PACKAGE.deb
#
# Prints "install_test: skipped: WHY" and exits 0 where it cannot run.
set -euo pipefail
deb=$(realpath "$1")
paths=(/usr/bin/qz-launcher /usr/bin/qz-client /usr/bin/qz-host /usr/bin/qz-team-enroll /usr/lib/quenzel/qz-host)
# The launcher's entry in the desktop's application menu and the icon it names.
entry=/usr/share/applications/quenzel.desktop
icon=/usr/share/icons/hicolor/scalable/apps/quenzel.svg
data=("$entry" "$icon")
fail() { echo "install_test: FAILED: $*" >&2; exit 1; }
skip() { echo "install_test: skipped: $*"; exit 0; }

[ "$(id -u)" = 0 ] || skip "needs root to install a package"
command -v apt-get >/dev/null || skip "no apt-get on this machine"
if dpkg-query -W -f='${Status}' quenzel 2>/dev/null | grep -q " installed$"; then skip "the quenzel package is already installed"; fi
command -v desktop-file-validate >/dev/null || skip "desktop-file-validate is not installed (package desktop-file-utils)"
for p in "${paths[@]}" "${data[@]}" /usr/lib/quenzel; do [ ! -e "$p" ] || skip "$p already exists"; done

# The package holds exactly the five program files, the menu entry and the icon.
listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
expected=$(printf '%s\n' "${paths[@]}" "${data[@]}" | sort)
[ "$listed" = "$expected" ] || fail "the package lists other files: $(echo "$listed" | tr '\n' ' ')"

before=$(mktemp)
trap 'rm -f "$before"' EXIT
dpkg-query -W -f='${Package}\n' | sort > "$before"
# Whatever else apt installs for it (dependencies missing here) is removed again at the end.
remove_all() {
  local added
  added=$(comm -13 "$before" <(dpkg-query -W -f='${Package}\n' | sort) | grep -vx quenzel || true)
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quenzel $added >/dev/null
}
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >/dev/null ||
  fail "apt-get install $deb"
trap 'remove_all || true; rm -f "$before"' EXIT

for p in "${paths[@]}"; do
  [ -f "$p" ] && [ ! -L "$p" ] || fail "$p is not a regular file"
  [ "$(stat -c '%U:%G %a' "$p")" = "root:root 755" ] || fail "$p is $(stat -c '%U:%G %a' "$p"), not root:root 755"
done

for p in "${data[@]}"; do
  [ -f "$p" ] && [ ! -L "$p" ] || fail "$p is not a regular file"
  [ "$(stat -c '%U:%G %a' "$p")" = "root:root 644" ] || fail "$p is $(stat -c '%U:%G %a' "$p"), not root:root 644"
done
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate $entry: $report"
[ -z "$report" ] || fail "desktop-file-validate $entry: $report"
# The entry starts the installed launcher and names the installed icon.
grep -qx 'Exec=qz-launcher' "$entry" || fail "$entry does not start qz-launcher"
grep -qx 'Icon=quenzel' "$entry" || fail "$entry does not name the icon quenzel"
grep -q '<svg' "$icon" || fail "$icon is not an SVG image"

rc=0
out=$(QUENZEL_UPNP=0 /usr/bin/qz-host 2>&1) || rc=$?
[ "$rc" = 2 ] || fail "/usr/bin/qz-host with no arguments exited $rc, not 2"
case $out in *"nothing to do"*) ;; *) fail "/usr/bin/qz-host said: $out" ;; esac
/usr/bin/qz-team-enroll --help | grep -q "^Usage:" || fail "/usr/bin/qz-team-enroll --help"
/usr/lib/quenzel/qz-host --help >/dev/null || fail "/usr/lib/quenzel/qz-host --help"

remove_all
trap 'rm -f "$before"' EXIT
for p in "${paths[@]}" "${data[@]}" /usr/lib/quenzel; do [ ! -e "$p" ] || fail "$p is left after removal"; done
if dpkg-query -W -f='${Status}' quenzel 2>/dev/null | grep -q " installed$"; then fail "quenzel is still installed"; fi
cmp -s "$before" <(dpkg-query -W -f='${Package}\n' | sort) || fail "the installed packages differ from before"
echo "install_test: passed ($(basename "$deb"))"
