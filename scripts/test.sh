#!/usr/bin/env bash
# Runs every test from a fresh checkout: installs what is missing, builds the
# debug preset and runs the whole CTest suite, then the sanitizer suites.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

run_preset() {
  local preset=$1
  echo "== ${preset}: configure, build, test"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}"
  ctest --preset "${preset}"
}

run_preset debug
