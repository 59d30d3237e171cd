#!/usr/bin/env bash
# Runs every test from a fresh checkout: installs what the tests need that is
# missing (as root, or through sudo), builds the debug preset and runs the
# whole CTest suite, then the tree built as distributions build it (plain
# CMake, Release, no preset) with its unit tests, then the sanitizer suites (AddressSanitizer with
# UndefinedBehaviorSanitizer and LeakSanitizer over the whole suite but the
# installation tests, ThreadSanitizer over the concurrent tests) and a short
# run of every fuzz target. Any sanitizer report fails it, including one from a
# program a test started (the host under an end-to-end test).
#
# LARKPOST_FUZZ_SECONDS sets each fuzz target's run (default 45 s);
# LARKPOST_TEST_JOBS the tests run at once in the sanitizer suites (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

# report_skips PRESET: names each test of the preset's last run that did not
# run, with its reasons (outside CI a missing root, peer or package is a skip;
# under CI such a test fails instead).
report_skips() {
  /usr/bin/python3 tests/skipped_tests.py "build/$1/junit.xml"
}

run_preset() {
  local preset=$1
  echo "== ${preset}: configure, build, test"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}"
  ctest --preset "${preset}" --output-junit junit.xml
  report_skips "${preset}"
}

# The tests that run code on several threads at once: the dispatcher, header
# building, Message-IDs, the per-thread error values, the host's worker gate
# and pool, the HTTP front, the request adapter, the FastCGI front's network
# thread beside its workers, kept sessions shared by Sends, TLS sessions
# sharing one context, the send-rate limiter, SendForms reading their bodies
# side by side, and the host under load, with 50 requests at once echoing the most they can, and serving its
# metrics and Send reports.
concurrent_tests='KeptSessions|SpoolDir.SpoolConcurrent|SubmissionDir.DeliveryThreadsRunTheHousekeeping|PolicySnapshotSwap|SessionPool|HttpDispatch|BuildHeader|MessageId|LastError|SocketErrors|WorkerGate|WorkerPool|HttpFrontTest|ExtensionRequest|FastCgiFront|TlsSessions|SendRateLimiter|SharedStateConcurrent|SendFormTest.Concurrent|AltchaConcurrent|AutoReplyLedgerTest.Concurrent|e2e_host_load|e2e_public_form|hostile_load|hostile_echo'

# run_sanitized PRESET [CTEST ARGS...]: builds the preset and runs its tests
# with every sanitizer report written to a folder of its own, which must stay
# empty.
run_sanitized() {
  local preset=$1
  shift
  local build="build/${preset}"
  local reports="${build}/sanitizer-reports"
  echo "== ${preset}: configure, build, test"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}"
  rm -rf "${reports}"
  mkdir -p "${reports}"
  reports=$(cd "${reports}" && pwd)
  local status=0
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=${reports}/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=${reports}/ubsan" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=${reports}/tsan" \
    ctest --test-dir "${build}" --output-on-failure --no-tests=error --timeout 600 \
          --output-junit junit.xml -j "${LARKPOST_TEST_JOBS:-8}" "$@" || status=$?
  report_skips "${preset}"
  if compgen -G "${reports}/*" >/dev/null; then
    echo "== ${preset}: sanitizer reports:" >&2
    for report in "${reports}"/*; do
      echo "-- ${report}" >&2
      cat "${report}" >&2
    done
    status=1
  fi
  return "${status}"
}

# run_plain_release: the tree the way a distribution builds and tests a CMake
# project: `cmake -B build/plain -DCMAKE_BUILD_TYPE=Release`, CMake's own
# generator, no preset (so warnings are no errors: LARKPOST_WERROR is off by
# default), then the unit tests, which see the optimizer's code (the
# end-to-end tests run the same programs under the debug suite).
run_plain_release() {
  echo "== plain release: configure, build, unit tests"
  cmake -B build/plain -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/plain --parallel "$(nproc)"
  ctest --test-dir build/plain -L unit --output-on-failure --no-tests=error --timeout 600 \
        --output-junit junit.xml -j "${LARKPOST_TEST_JOBS:-8}"
  report_skips plain
}

run_preset debug
run_plain_release
# The installation tests (label deploy) check scripts/install-deps.sh and the
# Debian package, a release build of its own that no sanitizer changes: the
# debug suite runs them.
run_sanitized asan -LE deploy
run_sanitized tsan -R "${concurrent_tests}"
tests/fuzz/run.sh "${LARKPOST_FUZZ_SECONDS:-45}"
echo "== every suite passed"
