#!/usr/bin/env bash
# test-package.sh: the Debian package as a user gets it.
#  1. build it (scripts/release.sh --deb-only, into build-pkgtest/);
#  2. check it with lintian: no error and no warning (the overrides it ships
#     say why each kept tag stays);
#  3. install it with apt-get install ./roz4400_*.deb;
#  4. update a simulated LPC1768 with the installed zozededa against the
#     installed roz4400-sim (demo firmware, -wipe -Verify), flash checked
#     byte for byte against the firmware file; two at once with the
#     installed roz4400-gang and a SQLite line database, and the gang's other
#     modules (its window, PostgreSQL) loaded;
#  5. start the installed window under Xvfb and find its title;
#  6. render the manual pages;
#  7. purge the package and every package its installation pulled in, and
#     check that the installed package set is what it was before.
# Step 7 also runs when an earlier step fails. Needs root (CI runs as root)
# or password-less sudo. Part of scripts/test.sh.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
PACKAGE=roz4400
MODULES="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)/roz4400"
WINDOW_TITLE='ROZ-4400 Update Tool'

fail() { echo "test-package: FAILED: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# Under Xvfb (called by step 5): start the installed window, wait for its
# title, print it, close the program.
if [ "${1:-}" = "--window" ]; then
  /usr/bin/roz4400 >"$2/window.log" 2>&1 &
  pid=$!
  wid=""
  for _ in $(seq 150); do
    wid="$(xdotool search --name "^$WINDOW_TITLE" 2>/dev/null | head -n 1 || true)"
    [ -n "$wid" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  title=""
  [ -n "$wid" ] && title="$(xdotool getwindowname "$wid")"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ -n "$title" ] || { cat "$2/window.log" >&2; echo "no window titled \"$WINDOW_TITLE\"" >&2; exit 1; }
  echo "window title: $title"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || fail "needs root or password-less sudo: it installs and removes the package"
  SUDO="sudo"
fi
for tool in lintian apt-get Xvfb xdotool man g++; do
  command -v "$tool" >/dev/null || fail "$tool missing (run scripts/setup.sh)"
done
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' 2>/dev/null | awk '$1 == "ii" { print $2 }' | sort; }
if installed | grep -qx "$PACKAGE\(:.*\)\?"; then
  fail "$PACKAGE is already installed on this machine; this test installs and removes it, so remove it first (apt-get remove $PACKAGE)"
fi

WORK="$(mktemp -d /tmp/roz4400-pkgtest.XXXXXX)"
chmod 755 "$WORK"  # apt's download user reads the package from here
SIM_PID=""
BEFORE="$WORK/packages-before"
installed >"$BEFORE"

# Leaves the machine as it was: the package and whatever came with it go.
remove_package() {
  local after added
  after="$(installed)"
  added="$(comm -13 "$BEFORE" <(echo "$after") | tr '\n' ' ')"
  if [ -n "${added// /}" ]; then
    echo "purging: $added"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq -o DPkg::Lock::Timeout=300 $added >"$WORK/purge.log" 2>&1 ||
      { cat "$WORK/purge.log"; return 1; }
  fi
  if ! diff <(installed) "$BEFORE" >"$WORK/packages.diff"; then
    echo "installed packages differ from before the test:"; cat "$WORK/packages.diff"; return 1
  fi
  local left
  for left in /usr/bin/roz4400 /usr/bin/zozededa /usr/bin/roz4400-gang /usr/bin/roz4400-sim /usr/share/doc/$PACKAGE \
              /usr/share/applications/roz4400.desktop /usr/share/roz4400 "$MODULES"; do
    [ -e "$left" ] && { echo "left behind: $left"; return 1; }
  done
  return 0
}
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null
  for pid in ${GANG_PIDS:-}; do kill "$pid" 2>/dev/null; done
  if ! installed | cmp -s - "$BEFORE"; then
    echo "--- removing the package after a failure"
    remove_package || echo "test-package: the machine could not be restored; see above" >&2
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

step "build the package"
RELEASE_OUT="$ROOT/build-pkgtest/out" RELEASE_BUILD="$ROOT/build-pkgtest/build" \
  bash scripts/release.sh --deb-only || fail "the package does not build"
deb="$(ls "$ROOT"/build-pkgtest/out/${PACKAGE}_*.deb)"
cp "$deb" "$WORK/" && deb="$WORK/$(basename "$deb")"

step "lintian $(basename "$deb")"
rc=0
lintian --fail-on error,warning --display-info --show-overrides "$deb" >"$WORK/lintian.log" 2>&1 || rc=$?
grep -v 'running with root privileges' "$WORK/lintian.log"
[ $rc -eq 0 ] || fail "lintian reports errors or warnings (above)"

step "apt-get install ./$(basename "$deb")"
(cd "$WORK" && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=300 "./$(basename "$deb")") \
  >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "apt-get install"; }
dpkg-query -W -f='${Package} ${Version}: ${Depends}\n' "$PACKAGE"
[ "$(dpkg-query -W -f='${Version}' "$PACKAGE")" = "1.97" ] || fail "installed version is not 1.97"
for file in /usr/bin/roz4400 /usr/bin/zozededa /usr/bin/roz4400-gang /usr/bin/roz4400-sim \
            "$MODULES/roz4400-gang-window.so" "$MODULES/roz4400-gang-sqlite.so" \
            "$MODULES/roz4400-gang-postgresql.so" \
            /usr/share/applications/roz4400.desktop /usr/share/icons/hicolor/scalable/apps/roz4400.svg \
            /usr/share/doc/$PACKAGE/README.Debian /usr/share/doc/$PACKAGE/copyright \
            /usr/share/doc/$PACKAGE/README.md.gz /usr/share/doc/$PACKAGE/docs/technician.md.gz \
            /usr/share/doc/$PACKAGE/docs/pictures/window-after-update.png /usr/share/roz4400/roz4400-demo.hex; do
  [ -e "$file" ] || fail "not installed: $file"
done

step "update a simulated LPC1768 with the installed zozededa and roz4400-sim"
FIRMWARE=/usr/share/roz4400/roz4400-demo.hex
g++ -std=c++17 -O1 -o "$WORK/check_flash" samples/check_flash.cpp || fail "check_flash does not build"
roz4400-sim --part LPC1768 --link "$WORK/lpc" --flash-out "$WORK/flash.bin" --exit-after-start \
  >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 100); do [ -e "$WORK/lpc" ] && break; sleep 0.1; done
[ -e "$WORK/lpc" ] || { cat "$WORK/sim.err"; fail "roz4400-sim did not start"; }
rc=0
zozededa -NXPARM -wipe -Verify -debug2 -hex "$FIRMWARE" "$WORK/lpc" 115200 14746 >"$WORK/update.log" 2>&1 || rc=$?
for _ in $(seq 100); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$SIM_PID" 2>/dev/null; then kill "$SIM_PID"; fi
wait "$SIM_PID" 2>/dev/null
SIM_PID=""
grep -E 'Read part ID|Download Finished' "$WORK/update.log"
cat "$WORK/sim.err"
[ $rc -eq 0 ] || { cat "$WORK/update.log"; fail "zozededa ended with status $rc"; }
"$WORK/check_flash" "$FIRMWARE" "$WORK/flash.bin" || fail "the simulated flash does not hold the firmware"

step "update two simulated LPC1768 at once with the installed roz4400-gang"
for n in 1 2; do
  roz4400-sim --part LPC1768 --link "$WORK/gang$n" --flash-out "$WORK/gang$n.bin" --exit-after-start \
    >"$WORK/gang-sim$n.out" 2>&1 &
  GANG_PIDS="${GANG_PIDS:-} $!"
done
for _ in $(seq 100); do [ -e "$WORK/gang1" ] && [ -e "$WORK/gang2" ] && break; sleep 0.1; done
rc=0
roz4400-gang --record="$WORK/gang.jsonl" --line-db="sqlite:$WORK/line.db" "$FIRMWARE" "$WORK/gang1" "$WORK/gang2" \
  >"$WORK/gang.log" 2>&1 || rc=$?
for pid in $GANG_PIDS; do
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
done
GANG_PIDS=""
tail -3 "$WORK/gang.log"
[ $rc -eq 0 ] || { cat "$WORK/gang.log"; fail "roz4400-gang ended with status $rc"; }
[ "$(grep -c '"exit": 0' "$WORK/gang.jsonl")" -eq 2 ] || { cat "$WORK/gang.jsonl"; fail "the record lacks a run"; }
for n in 1 2; do
  "$WORK/check_flash" "$FIRMWARE" "$WORK/gang$n.bin" || fail "simulated flash $n does not hold the firmware"
done

step "the installed roz4400-gang's modules: the window and PostgreSQL (SQLite's above)"
# The window's module says there is no display, PostgreSQL's module libpq's
# own words: each was found where the package put it and loaded.
DISPLAY= XDG_STATE_HOME="$WORK/state" roz4400-gang --window "$FIRMWARE" "$WORK/none" >"$WORK/modules.log" 2>&1
grep -q "there is no display to open the window on" "$WORK/modules.log" ||
  { cat "$WORK/modules.log"; fail "the installed gang's window module"; }
XDG_STATE_HOME="$WORK/state" roz4400-gang --line-db=postgresql://roz@127.0.0.1:1/line "$FIRMWARE" "$WORK/none" \
  >"$WORK/modules.log" 2>&1
grep -q "Connection refused" "$WORK/modules.log" ||
  { cat "$WORK/modules.log"; fail "the installed gang's PostgreSQL module"; }

step "the installed window under Xvfb"
mkdir -p "$WORK/home"
HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" \
  bash tests/gui/run-under-xvfb.sh bash "$ROOT/scripts/test-package.sh" --window "$WORK" ||
  fail "the installed window did not show its title"

step "manual pages"
for page in zozededa roz4400 roz4400-gang roz4400-sim; do
  text="$(MANWIDTH=80 man "$page" 2>"$WORK/man.err")"
  [ -s "$WORK/man.err" ] && { cat "$WORK/man.err"; fail "man $page reports problems"; }
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES; do
    grep -q "^$section" <<<"$text" || fail "man $page has no $section section"
  done
  echo "man $page: $(wc -l <<<"$text") lines"
done
MANWIDTH=80 man zozededa | grep -q 'Error number N occured!' || fail "man zozededa lacks the exit statuses"

step "remove the package"
remove_package || fail "the machine is not as it was before the test"
echo "test-package: package built, linted, installed, used and removed"
