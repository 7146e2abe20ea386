#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (unit, integration under
# umockdev, browser tests in Chromium, application tests under Xvfb). Exits non-zero when
# any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test

if [ -f tests/browser/package-lock.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

build_dir="${TOLMI_BUILD_DIR:-build}"
# Tests and benchmarks on, whatever an earlier configure of the same folder chose.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DTOLMI_BUILD_BENCHMARKS=ON
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$(nproc)"
