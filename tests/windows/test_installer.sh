#!/usr/bin/env bash
# The Windows installer under wine in a fresh prefix: a silent install puts
# the programs, the Start menu entry and the entry among the installed
# programs in place; zm4ctl.exe answers --version and the window starts and
# draws its first frame (offscreen) from the installed folder; a silent
# uninstall takes all of it away again.
#   tests/windows/test_installer.sh build-windows/zm4comm-<version>-win64-setup.exe
set -euo pipefail
setup=$(realpath "$1")
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
version=$(basename "$setup" | sed -n 's/^zm4comm-\(.*\)-win64-setup\.exe$/\1/p')
[[ -n $version ]] || { echo "test_installer: $setup is no zm4comm-VERSION-win64-setup.exe" >&2; exit 1; }

work=$(mktemp -d -t zm4-installer.XXXXXX)
log=$work/wine.log
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  status=$?
  "$wineserver" -k 2>/dev/null || true
  if ((status != 0)); then
    echo "--- test_installer failed; last lines of the wine log:" >&2
    tail -n 20 "$log" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "test_installer: $*" >&2; exit 1; }

mkdir -p "$WINEPREFIX"
"$wineserver" -p >>"$log" 2>&1
"$wine" wineboot -i >>"$log" 2>&1

# wine's output goes to files, never into a pipe: the service processes it
# starts would hold the pipe open.
"$wine" "$setup" /S >>"$log" 2>&1 || fail "the silent install failed"
dir="$WINEPREFIX/drive_c/Program Files/zm4comm"
for f in zm4comm.exe zm4ctl.exe uninstall.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll \
  styles/qwindowsvistastyle.dll libstdc++-6.dll; do
  [[ -f $dir/$f ]] || fail "not installed: $f"
done
[[ -f "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/zm4comm.lnk" ]] || fail "no Start menu entry"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\zm4comm'
"$wine" reg query "$key" /v DisplayVersion >"$work/reg.txt" 2>>"$log" || fail "no entry among the installed programs"
grep -q "$version" "$work/reg.txt" || fail "the installed programs list another version: $(cat "$work/reg.txt")"

"$wine" "C:\\Program Files\\zm4comm\\zm4ctl.exe" --version >"$work/version.txt" 2>>"$log" || fail "zm4ctl.exe --version failed"
grep -q "$version" "$work/version.txt" || fail "zm4ctl.exe --version: $(cat "$work/version.txt")"
WINEQT_QPA_PLATFORM=offscreen WINEQT_QPA_FONTDIR='Z:\usr\share\wine\fonts' \
  "$wine" "C:\\Program Files\\zm4comm\\zm4comm.exe" --quit-when-shown >>"$log" 2>&1 \
  || fail "the installed zm4comm.exe did not start and end"

# The uninstaller copies itself away and returns at once; the folder goes
# when the copy is done.
"$wine" "C:\\Program Files\\zm4comm\\uninstall.exe" /S >>"$log" 2>&1 || fail "the silent uninstall failed"
for _ in $(seq 300); do
  [[ -e $dir ]] || break
  sleep 0.1
done
[[ ! -e $dir ]] || fail "the folder is still there after the uninstall: $(ls -R "$dir")"
[[ ! -e "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/zm4comm.lnk" ]] || fail "the Start menu entry stayed"
! "$wine" reg query "$key" >>"$log" 2>&1 || fail "the entry among the installed programs stayed"
echo "test_installer: installed, started and uninstalled $(basename "$setup")"
