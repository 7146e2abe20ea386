#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it on the user's display.
#
# Without a display (no DISPLAY and no WAYLAND_DISPLAY: a server, CI) it runs the program on a
# virtual X display (Xvfb) instead, waits until the loader page has settled, saves a
# screenshot of the window, says where the screenshot is, and stops the program.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh --virtual-display
fi
build_dir="${TOLMI_BUILD_DIR:-build}"
# A new build folder is configured without tests and benchmarks, which need packages that
# running does not; a folder configured before (by test.sh, say) keeps its choice.
if [ -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DTOLMI_BUILD_BENCHMARKS=OFF
fi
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

# The loader page has settled once the window's picture stops changing: the spinner turns
# all the time while the loader probes the server (up to 8 s), and the offline panel and the
# remote page stand still. So the window is captured every 0.3 s until four captures in a row
# are equal and not of one colour (the window before its first paint), or until the limit.
limit=40
# Stops the script when the program has ended.
still_running() {
  kill -0 "$program_pid" 2>/dev/null && return 0
  wait "$program_pid" && status=0 || status=$?
  program_pid=""
  echo "The program ended early (exit status $status):" >&2
  cat "$work/program.log" >&2
  exit 1
}
capture() {
  import -display "$DISPLAY" -window "$1" "$2" 2>/dev/null
}
# A number of pixels that differ, or "x" when the captures cannot be compared.
pixels_differ() {
  compare -metric AE "$1" "$2" null: 2>&1 >/dev/null | awk '/^[0-9.e+]+$/ { print; exit }
    { print "x"; exit }'
}

deadline=$((SECONDS + limit))
window=""
while [ -z "$window" ] && [ "$SECONDS" -lt "$deadline" ]; do
  still_running
  window="$(xwininfo -root -tree 2>/dev/null | awk '/"TOLMI Dervinta"/ { print $1; exit }')"
  [ -n "$window" ] || sleep 0.2
done

settled=0
if [ -n "$window" ]; then
  same=0
  previous=""
  n=0
  while [ "$SECONDS" -lt "$deadline" ]; do
    still_running
    n=$((n + 1))
    current="$work/capture-$((n % 2)).png"
    if capture "$window" "$current" &&
      [ "$(identify -format '%k' "$current" 2>/dev/null)" != "1" ]; then
      if [ -n "$previous" ] && [ "$(pixels_differ "$previous" "$current")" = "0" ]; then
        same=$((same + 1))
      else
        same=1
      fi
      previous="$current"
      if [ "$same" -ge 4 ]; then
        settled=1
        break
      fi
    else
      same=0
      previous=""
    fi
    sleep 0.3
  done
fi

mkdir -p "$build_dir/screenshots"
shot="$(cd "$build_dir/screenshots" && pwd)/run-$(date +%Y%m%d-%H%M%S).png"
import -display "$DISPLAY" -window "${window:-root}" "$shot"
if [ -z "$window" ]; then
  echo "No display: ran the program under Xvfb ($DISPLAY); its window did not appear within ${limit} s."
elif [ "$settled" -eq 1 ]; then
  echo "No display: ran the program under Xvfb ($DISPLAY) until its window stood still."
else
  echo "No display: ran the program under Xvfb ($DISPLAY); its window was still changing after ${limit} s."
fi
echo "Screenshot: $shot"

kill "$program_pid" 2>/dev/null || true
wait "$program_pid" 2>/dev/null || true
program_pid=""
