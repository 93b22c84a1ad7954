#!/usr/bin/env bash
# Installs what zm4comm needs to build, run and test on Debian 12; quiet when
# everything is there already. Usage: scripts/deps.sh [run|test|bench|fuzz|shot|package|windows|installer|qt-windows]...
# fonts-wine carries a metric twin of Tahoma, the window's design font.
set -euo pipefail

# KissFFT (libkissfft-dev): the spectrum of the measurement library.
# libmosquitto-dev: the MQTT client of zm4ctl publish; libssl-dev: the
# reason a broker's certificate did not verify.
packages=(cmake ninja-build g++ pkg-config libudev-dev qt6-base-dev libcli11-dev libkissfft-dev fonts-dejavu-core libmosquitto-dev libssl-dev)
for what in "$@"; do
  case "$what" in
    run) packages+=(xvfb fonts-wine libqt6svg6) ;;
    # mosquitto: the broker (and mosquitto_passwd) the publish tests and
    # bench_publish start on a loopback port; openssl makes the
    # certificates of its TLS listener in the tests.
    test) packages+=(ccache libgtest-dev locales xvfb x11-utils imagemagick fonts-wine mosquitto openssl) ;;
    bench) packages+=(libbenchmark-dev libgtest-dev mosquitto libx11-dev xvfb) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    shot) packages+=(xvfb xdotool imagemagick fonts-wine) ;;
    # The Debian package (dpkg-shlibdeps works out its Depends) and the
    # checks of its desktop entry, AppStream data and man pages.
    package) packages+=(dpkg-dev file git desktop-file-utils appstream man-db lintian) ;;
    # The Windows build of the core and zm4ctl, and Wine to test it.
    windows) packages+=(g++-mingw-w64-x86-64-posix wine64 googletest libcli11-dev) ;;
    # Qt's base libraries cross-built for Windows from Debian's source
    # (scripts/build-qt-windows.sh): the Linux Qt of the same version gives the
    # host tools.
    # The Windows installer (NSIS) of scripts/package-windows.sh.
    installer) packages+=(nsis) ;;
    qt-windows) packages+=(g++-mingw-w64-x86-64-posix qt6-base-dev qt6-base-dev-tools dpkg-dev patch ninja-build cmake) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The tests check that nothing the user sees follows the locale: they need one
# whose decimal point is a comma.
if [[ " $* " == *" test "* ]] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi
