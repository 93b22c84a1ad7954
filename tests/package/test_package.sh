#!/usr/bin/env bash
# The Debian package, end to end: built by scripts/package.sh from a clean
# clone of the committed tree; its files, Depends and control fields; the
# desktop entry, AppStream data and man pages through their validators; one
# version in every program; the packaged window opening the simulated
# sensor's port from the command line; and (as root) installing and removing
# it with apt.
#   tests/package/test_package.sh            (scripts/test.sh runs it after ctest)
#   ZM4_TEST_INSTALL=0 ...                   skip the apt install and removal
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/deps.sh" package

work=$(mktemp -d)
sim_pid= comm_pid=
cleanup() {
  [[ -n "$comm_pid" ]] && kill "$comm_pid" 2>/dev/null && wait "$comm_pid" 2>/dev/null
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() {  # check DESCRIPTION COMMAND...; the command's output shows only when it fails
  local what=$1 out; shift
  if out=$("$@" 2>&1); then pass "$what"; else fail "$what"; [[ -z "$out" ]] || echo "$out" >&2; fi
}

# --- the package from a clean clone ---
git clone -q "$root" "$work/src"
git -C "$work/src" checkout -q "$(git -C "$root" rev-parse HEAD)"
deb=$(ZM4_PACKAGE_BUILD="$work/build" "$work/src/scripts/package.sh" 2>"$work/package.log" | tail -n 1) || {
  tail -n 30 "$work/package.log" >&2
  echo "FAIL: scripts/package.sh" >&2
  exit 1
}
version=$(sed -n 's/^project(zm4comm VERSION \([0-9.]*\).*/\1/p' "$work/src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
check "package.sh prints the .deb ($deb)" test "$(basename "$deb")" = "zm4comm_${version}_${arch}.deb" -a -f "$deb"

programs=(zm4comm zm4sim)
[[ -f "$work/src/cli/CMakeLists.txt" ]] && programs+=(zm4ctl)
app_id=io.github.zm4comm.zm4comm

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
expected=(/usr/share/applications/zm4comm.desktop
          /usr/share/icons/hicolor/scalable/apps/zm4comm.svg
          "/usr/share/metainfo/$app_id.metainfo.xml"
          /usr/share/doc/zm4comm/copyright)
for p in "${programs[@]}"; do expected+=("/usr/bin/$p" "/usr/share/man/man1/$p.1.gz"); done
# zm4ctl publish as a service: the template unit and the settings of one instance.
unit="/usr/lib/systemd/system/zm4ctl-publish@.service"
[[ -f "$work/src/cli/publish.cpp" ]] && expected+=("$unit" /etc/default/zm4ctl-publish-ttyUSB0)
for f in "${expected[@]}"; do
  check "package holds $f" grep -qxF "$f" <<<"$contents"
done

field() { dpkg-deb -f "$deb" "$1"; }
check "Package zm4comm" test "$(field Package)" = zm4comm
check "Version $version" test "$(field Version)" = "$version"
check "Section electronics" test "$(field Section)" = electronics
check "Maintainer set" test -n "$(field Maintainer)"
check "Description has a summary and a body" test "$(field Description | wc -l)" -gt 2
depends=$(field Depends)
depends_on() { [[ ", $depends," == *", $1 "* || ", $depends," == *", $1,"* ]]; }
libs=(libqt6core6 libqt6gui6 libqt6widgets6 libqt6svg6 libstdc++6 libc6)
[[ -f "$work/src/cli/publish.cpp" ]] && libs+=(libmosquitto1)
for lib in "${libs[@]}"; do
  check "Depends names $lib" depends_on "$lib"
done

# --- the files themselves ---
tree="$work/tree"
dpkg-deb -x "$deb" "$tree"
check "desktop-file-validate" desktop-file-validate "$tree/usr/share/applications/zm4comm.desktop"
for line in Exec=zm4comm Icon=zm4comm; do
  check "desktop entry has $line" grep -qx "$line" "$tree/usr/share/applications/zm4comm.desktop"
done
check "appstreamcli validate" appstreamcli validate --no-net "$tree/usr/share/metainfo/$app_id.metainfo.xml"
check "AppStream release $version" grep -q "<release version=\"$version\"" "$tree/usr/share/metainfo/$app_id.metainfo.xml"
if [[ -f "$work/src/cli/publish.cpp" ]]; then
  check "the service's settings are a conffile" grep -qx /etc/default/zm4ctl-publish-ttyUSB0 \
    <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
  check "the unit runs zm4ctl publish with the instance's settings" grep -q \
    '^ExecStart=/usr/bin/zm4ctl publish ${PORT} --broker ${BROKER} --topic ${TOPIC} $OPTIONS$' "$tree$unit"
  check "the unit reads /etc/default/zm4ctl-publish-%i" grep -qx 'EnvironmentFile=/etc/default/zm4ctl-publish-%i' \
    "$tree$unit"
  check "the unit restarts on failure" grep -qx 'Restart=on-failure' "$tree$unit"
  if command -v systemd-analyze >/dev/null; then
    # The unit as systemd reads it (the programs it names are checked where installed).
    warnings=$(systemd-analyze verify --man=no "$tree$unit" 2>&1 | grep -v 'zm4ctl is not executable' || true)
    check "systemd-analyze verify reads the unit cleanly${warnings:+: $warnings}" test -z "$warnings"
  fi
fi
check "icon is an SVG" grep -q '<svg' "$tree/usr/share/icons/hicolor/scalable/apps/zm4comm.svg"
for p in "${programs[@]}"; do
  page="$work/$p.1"
  check "man page $p.1.gz is gzip data" gzip -t "$tree/usr/share/man/man1/$p.1.gz"
  gzip -dc "$tree/usr/share/man/man1/$p.1.gz" >"$page" || true
  # groff's warnings name any macro or escape it cannot read.
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  check "man page $p.1 reads cleanly${warnings:+: $warnings}" test -z "$warnings"
  check "man page $p.1 carries $version" grep -q "^\.TH .*$version" "$page"
done
# The copyright file in the machine-readable format: its header, our files
# under the MIT (Expat) licence, and the libraries the programs link.
copyright="$tree/usr/share/doc/zm4comm/copyright"
check "copyright: machine-readable header" grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright"
check "copyright: our files under Expat" grep -qx 'License: Expat' "$copyright"
for lib in "Qt 6 base" CLI11 KissFFT libudev libmosquitto; do
  check "copyright: names $lib" grep -q "$lib" "$copyright"
done
check "copyright: the window links no Qt Charts" bash -c "! grep -qi 'charts' '$copyright'"
check "zm4comm needs no Qt Charts" bash -c "! dpkg-deb -f '$deb' Depends | grep -qi charts"
check "AppStream names the project licence" grep -q '<project_license>MIT</project_license>' "$tree/usr/share/metainfo/$app_id.metainfo.xml"

# --- one version everywhere ---
for p in "${programs[@]}"; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$tree/usr/bin/$p" --version 2>&1) || true
  check "$p --version prints '$p $version' (got '$out')" test "$out" = "$p $version"
done
help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$tree/usr/bin/zm4comm" --help 2>&1) || true
for opt in --port --rate --open; do
  check "zm4comm --help tells $opt" grep -q -- "$opt" <<<"$help"
done

# --- zm4comm --port ... --open against the simulated sensor ---
# The simulator counts the program's descriptors on its device (stats:
# openers) and sees the rate the program set (program_rate).
link="$work/ttyZM4SIM"
coproc SIM { exec "$tree/usr/bin/zm4sim" --type 1 --rate 921600 --link "$link"; }
sim_pid=$SIM_PID
exec {sim_out}<&"${SIM[0]}" {sim_in}>&"${SIM[1]}"
read -r -t 10 sim_path <&"$sim_out" || { echo "FAIL: the simulator did not announce its port" >&2; exit 1; }
stats() { echo stats >&"$sim_in"; read -r -t 10 line <&"$sim_out" && echo "$line"; }
# Poll the simulator's counters until they show want, for at most a minute.
wait_stats() {
  local want=$1 deadline=$((SECONDS + 60)) line
  while ((SECONDS < deadline)); do
    line=$(stats) || return 1
    [[ " $line " == *" $want "* ]] && return 0
    if [[ -n "$comm_pid" ]] && ! kill -0 "$comm_pid" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  echo "last stats: $line" >&2
  return 1
}
check "nobody holds $sim_path yet" wait_stats openers=0
QT_QPA_PLATFORM=offscreen "$tree/usr/bin/zm4comm" --port "$link" --rate 115.2k --open 2>"$work/zm4comm.log" &
comm_pid=$!
check "zm4comm --port $link --open opens the port" wait_stats openers=1
check "... at the rate given by --rate" wait_stats program_rate=115200
kill "$comm_pid"; wait "$comm_pid" 2>/dev/null || true; comm_pid=
check "... and lets it go when it ends" wait_stats openers=0

# --- install and remove with apt (root only; not over an installed copy) ---
if [[ "${ZM4_TEST_INSTALL:-1}" != 0 && $(id -u) -eq 0 ]] && ! dpkg-query -W -f='${Status}' zm4comm 2>/dev/null | grep -q "install ok installed"; then
  if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1; then
    pass "apt-get install ./$(basename "$deb")"
    check "zm4comm on PATH" test "$(command -v zm4comm)" = /usr/bin/zm4comm
    check "menu entry in /usr/share/applications" test -f /usr/share/applications/zm4comm.desktop
    for p in "${programs[@]}"; do
      check "man -w $p" man -w "$p"
    done
    if DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq zm4comm >>"$work/apt.log" 2>&1; then
      check "apt-get remove zm4comm takes it away" test ! -e /usr/bin/zm4comm -a ! -e /usr/share/applications/zm4comm.desktop
    else
      fail "apt-get remove zm4comm"
    fi
  else
    tail -n 20 "$work/apt.log" >&2
    fail "apt-get install ./$(basename "$deb")"
  fi
else
  echo "skipped: installing with apt (needs root, ZM4_TEST_INSTALL unset, and no zm4comm installed)"
fi

if ((failures)); then
  echo "package tests: $failures failed" >&2
  exit 1
fi
echo "package tests: all passed"
