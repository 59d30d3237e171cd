#!/usr/bin/env bash
# Runs the bench in one command: builds the release preset, then runs every
# pair (Larkpost against smtp-source and nginx) in alternating rounds, prints
# the table and writes bench/results/latest.{md,json,png}; about 20 minutes,
# half of them what follows a submission (bench/after_submission.py).
# Needs root (the mail servers listen on port 25). Arguments go to bench.py, e.g. --quick,
# --rounds 7, --seconds 5, --out DIR; --build-dir DIR builds there instead.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "bench: needs root: the mail servers listen on port 25 of 127.0.0.N (try: sudo bench/run.sh)" >&2
  exit 1
fi

build_dir=build/release
args=()
while (($#)); do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --build-dir=*) build_dir=${1#--build-dir=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

scripts/install-deps.sh test
cmake --preset release -B "${build_dir}" >/dev/null
cmake --build "${build_dir}" --target larkpost larkpost-host
exec /usr/bin/python3 bench/bench.py --bin-dir "${build_dir}/bin" "${args[@]}"
