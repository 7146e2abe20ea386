#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the program needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain and unit tests
  build-essential cmake pkg-config clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the program links
  nlohmann-json3-dev libbrotli-dev brotli
  libusb-1.0-0-dev libudev-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libglib2.0-dev
  # virtual USB devices for the integration tests
  umockdev libumockdev-dev
  # display, window manager and screenshots for the application tests
  xvfb xauth openbox wmctrl x11-utils imagemagick
  # browser tests
  chromium
  # test certificates and icons
  openssl
  # the application tests' HTTPS servers and the desktop entry check
  libsoup-3.0-dev desktop-file-utils
)

if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
else
  sudo_cmd=(sudo)
fi

# Node.js with npm for the browser tests: the machine's own when it has one, else Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y -o DPkg::Lock::Timeout=300 --no-install-recommends "${missing[@]}"
fi
