#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it on the user's display.
#
# Without a display (no DISPLAY and no WAYLAND_DISPLAY: a server, CI) it runs the program on a
# virtual X display (Xvfb) instead, waits until the loader page has settled, saves a
# screenshot of the window, says where the screenshot is, and stops the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir="${TOLMI_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target tolmi-dervinta
program="$build_dir/tolmi-dervinta"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi

# No display: Xvfb picks a free display number itself and writes it to the pipe (-displayfd).
work="$(mktemp -d)"
xvfb_pid=""
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/displayfd" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
if ! read -r -t 20 number <"$work/displayfd"; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"

"$program" >"$work/program.log" 2>&1 &
program_pid=$!

# The loader page settles within a few seconds: it shows the remote application, or the
# offline panel when the remote application cannot be reached.
settle=6
for _ in $(seq $((settle * 10))); do
  if ! kill -0 "$program_pid" 2>/dev/null; then
    wait "$program_pid" && status=0 || status=$?
    program_pid=""
    echo "The program ended early (exit status $status):" >&2
    cat "$work/program.log" >&2
    exit 1
  fi
  sleep 0.1
done

mkdir -p "$build_dir/screenshots"
shot="$(cd "$build_dir/screenshots" && pwd)/run-$(date +%Y%m%d-%H%M%S).png"
window="$(xwininfo -root -tree 2>/dev/null | awk '/"TOLMI Dervinta"/ { print $1; exit }')"
import -display "$DISPLAY" -window "${window:-root}" "$shot"
echo "No display: ran the program under Xvfb ($DISPLAY) for ${settle} s."
echo "Screenshot: $shot"

kill "$program_pid" 2>/dev/null || true
wait "$program_pid" 2>/dev/null || true
program_pid=""
