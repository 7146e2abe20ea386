#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it on the user's display.
#
# Without a display (no DISPLAY and no WAYLAND_DISPLAY: a server, CI) it runs the program on a
# virtual X display (Xvfb) instead, waits until the loader page has settled, saves a
# screenshot of the window, says where the screenshot is, and stops the program.
#
# Every failure says what failed: each step names itself when it fails, and the ERR trap names
# any other command that stops the script under `set -e`.
set -euo pipefail
trap 'echo "run.sh: line $LINENO: \`$BASH_COMMAND\` failed (exit status $?)" >&2' ERR
fail() {
  echo "run.sh: $*" >&2
  exit 1
}
cd "$(dirname "$0")/.."

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  deps=()
else
  deps=(--virtual-display)
fi
bash scripts/install-deps.sh "${deps[@]}" ||
  fail "installing the packages failed (scripts/install-deps.sh, exit status $?)"
build_dir="${TOLMI_BUILD_DIR:-build}"
# A new build folder is configured without tests and benchmarks, which need packages that
# running does not; a folder configured before (by test.sh, say) keeps its choice.
if [ -f "$build_dir/CMakeCache.txt" ]; then
  options=()
else
  options=(-DBUILD_TESTING=OFF -DTOLMI_BUILD_BENCHMARKS=OFF)
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" ||
  fail "configuring the build in $build_dir failed (cmake, exit status $?)"
cmake --build "$build_dir" -j "$(nproc)" --target tolmi-dervinta ||
  fail "building the program in $build_dir failed (cmake --build, exit status $?)"
program="$build_dir/tolmi-dervinta"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi

# No display: Xvfb picks a free display number itself and writes it to the pipe (-displayfd).
work="$(mktemp -d)" || fail "making a temporary folder failed (mktemp -d, exit status $?)"
xvfb_pid=""
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/displayfd" || fail "making the pipe for Xvfb's display number failed (mkfifo)"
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
# remote page stand still. So the window is captured again and again, with a pause of 0.3 s
# after each capture, until four captures in a row are equal and not of one colour (the window
# before its first paint), or until the limit.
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
# The text of file $1 on one line.
one_line() {
  local text
  text="$(<"$1")"
  echo "${text//$'\n'/ }"
}
# Captures window $1 into $2; on failure keeps import's words in capture_error.
capture_error=""
capture() {
  if import -display "$DISPLAY" -window "$1" "$2" 2>"$work/import.err"; then
    capture_error=""
  else
    capture_error="import exited with status $?: $(one_line "$work/import.err")"
    return 1
  fi
}
# A number of pixels that differ, or "x" when the captures cannot be compared.
pixels_differ() {
  compare -metric AE "$1" "$2" null: 2>&1 >/dev/null | awk '/^[0-9.e+]+$/ { print; exit }
    { print "x"; exit }'
}

# The window is looked up by its title in the window tree. A failing look-up is tried again
# until the limit, as xwininfo fails ("Can't query window tree.") when a window goes away
# while it walks the tree; the last failure is what is reported.
deadline=$((SECONDS + limit))
window=""
lookup_error=""
while [ -z "$window" ] && [ "$SECONDS" -lt "$deadline" ]; do
  still_running
  if tree="$(xwininfo -root -tree 2>"$work/xwininfo.err")"; then
    lookup_error=""
    window="$(awk '/"TOLMI Dervinta"/ { print $1; exit }' <<<"$tree")"
  else
    lookup_error="xwininfo exited with status $?: $(one_line "$work/xwininfo.err")"
  fi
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

mkdir -p "$build_dir/screenshots" ||
  fail "making the screenshot folder $build_dir/screenshots failed (mkdir, exit status $?)"
shots="$(cd "$build_dir/screenshots" && pwd)"
shot="$shots/run-$(date +%Y%m%d-%H%M%S).png"
import -display "$DISPLAY" -window "${window:-root}" "$shot" ||
  fail "taking the screenshot $shot of ${window:+window }${window:-the screen} failed (import, exit status $?)"
# A window that never appeared, or a look-up or capture that failed to the end, is a failure
# of the script, after the screenshot of what there is.
status=0
if [ -z "$window" ] && [ -n "$lookup_error" ]; then
  echo "No display: ran the program under Xvfb ($DISPLAY); its window could not be looked up within ${limit} s: $lookup_error" >&2
  status=1
elif [ -z "$window" ]; then
  echo "No display: ran the program under Xvfb ($DISPLAY); its window did not appear within ${limit} s." >&2
  status=1
elif [ "$settled" -eq 1 ]; then
  echo "No display: ran the program under Xvfb ($DISPLAY) until its window stood still."
elif [ -n "$capture_error" ]; then
  echo "No display: ran the program under Xvfb ($DISPLAY); its window could not be captured within ${limit} s: $capture_error" >&2
  status=1
else
  echo "No display: ran the program under Xvfb ($DISPLAY); its window was still changing after ${limit} s."
fi
echo "Screenshot: $shot"

kill "$program_pid" 2>/dev/null || true
wait "$program_pid" 2>/dev/null || true
program_pid=""
exit "$status"
