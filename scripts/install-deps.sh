#!/usr/bin/env bash
# Installs the Debian packages the program needs. Safe to run again: apt-get skips what is
# already there.
#
#   install-deps.sh                     building and running the program
#   install-deps.sh --virtual-display   adds Xvfb and the X tools with which run.sh, where there
#                                       is no display, runs the program and takes its screenshot
#   install-deps.sh --test              adds everything the tests and benchmarks need (this
#                                       includes the virtual display)
set -euo pipefail

usage() {
  echo "usage: $0 [--test] [--virtual-display]" >&2
  exit 2
}

with_test=0
with_display=0
for arg in "$@"; do
  case "$arg" in
    --test) with_test=1 with_display=1 ;;
    --virtual-display) with_display=1 ;;
    *) usage ;;
  esac
done

# Building and running: the toolchain and the libraries the program links.
packages=(
  build-essential cmake pkg-config
  nlohmann-json3-dev libbrotli-dev brotli
  libusb-1.0-0-dev libudev-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libglib2.0-dev
)

# A virtual display with screenshots of a window.
display_packages=(xvfb x11-utils imagemagick)

# What testing adds.
test_packages=(
  # unit tests, benchmarks and formatting
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang-format
  # virtual USB devices for the integration tests
  umockdev libumockdev-dev
  # window manager and X tools for the application tests; keyboard layouts for the key tests
  xauth openbox wmctrl libxtst-dev x11-xkb-utils xkb-data
  # browser tests
  chromium
  # test certificates
  openssl
  # the application tests' HTTPS servers and the desktop entry check
  libsoup-3.0-dev desktop-file-utils
)

if [ "$with_display" -eq 1 ]; then
  packages+=("${display_packages[@]}")
fi
if [ "$with_test" -eq 1 ]; then
  packages+=("${test_packages[@]}")
  # Node.js with npm for the browser tests: the machine's own when it has one, else Debian's.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
else
  sudo_cmd=(sudo)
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
