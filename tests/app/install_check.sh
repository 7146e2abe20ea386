#!/usr/bin/env bash
# `cmake --install` into a staging folder: the executable, the desktop entry (valid, naming
# the installed executable and icon), the icons at their theme sizes and the udev rule.
# Usage: install_check.sh <build dir>
set -euo pipefail
build="$1"
rules_dir="$(sed -n 's/^TOLMI_UDEV_RULES_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
prefix=/usr/local

DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
check() {
  if [ ! -e "$stage$1" ]; then
    echo "not installed: $1"
    fail=1
  fi
}
check "$prefix/bin/tolmi-dervinta"
check "$prefix/share/applications/lt.tolmi.dervinta.desktop"
for size in 32x32 48x48 128x128 256x256; do
  check "$prefix/share/icons/hicolor/$size/apps/lt.tolmi.dervinta.png"
done
check "$rules_dir/60-tolmi-dervinta-printers.rules"
[ "$fail" -eq 0 ] || exit 1

desktop-file-validate "$stage$prefix/share/applications/lt.tolmi.dervinta.desktop"
grep -qx 'Exec=tolmi-dervinta' "$stage$prefix/share/applications/lt.tolmi.dervinta.desktop"
grep -qx 'Icon=lt.tolmi.dervinta' "$stage$prefix/share/applications/lt.tolmi.dervinta.desktop"
# Each icon has the pixel size of its folder.
for size in 32x32 48x48 128x128 256x256; do
  got="$(identify -format '%wx%h' "$stage$prefix/share/icons/hicolor/$size/apps/lt.tolmi.dervinta.png")"
  if [ "$got" != "$size" ]; then
    echo "icon for $size is $got"
    exit 1
  fi
done
echo "installed and valid"
