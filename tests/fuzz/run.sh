#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a number of seconds,
# starting from its seed corpus in tests/fuzz/corpus/<target>/.
#
#   tests/fuzz/run.sh [SECONDS] [TARGET...]     (default: 45 s, every target)
#
# New inputs the fuzzer finds go to a scratch folder, not into the tree; an
# input that breaks a property or crashes is kept under
# <build>/fuzz-artifacts/<target>/ and the script fails naming it. Replay one
# with: <build>/fuzz/<target> <file>. LARKPOST_FUZZ_BUILD_DIR chooses the
# build folder (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-45}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(fuzz_extension_proc fuzz_parse_recipients fuzz_format_page fuzz_body fuzz_reply_reader
           fuzz_ehlo_extensions fuzz_multipart)
fi
build=${LARKPOST_FUZZ_BUILD_DIR:-build/fuzz}

echo "== fuzz: configure and build ${build}"
cmake --preset fuzz -B "${build}" >/dev/null
cmake --build "${build}" --target larkpost_fuzzers

scratch=$(mktemp -d)
trap 'rm -rf "${scratch}"' EXIT
failed=()
for target in "${targets[@]}"; do
  artifacts="${build}/fuzz-artifacts/${target}"
  mkdir -p "${scratch}/${target}" "${artifacts}"
  echo "== fuzz: ${target} for ${seconds} s"
  # Leaks are checked per input; a single input may take at most 10 s and 1 GiB.
  if ! "${build}/fuzz/${target}" -max_total_time="${seconds}" -max_len=4096 -timeout=10 \
       -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="${artifacts}/" \
       "${scratch}/${target}" "tests/fuzz/corpus/${target}" >"${scratch}/${target}.log" 2>&1; then
    tail -n 40 "${scratch}/${target}.log"
    failed+=("${target}")
    continue
  fi
  grep -E 'DONE|number_of_executed_units' "${scratch}/${target}.log" || true
done

if ((${#failed[@]})); then
  echo "fuzz: properties broken in: ${failed[*]} (inputs kept under ${build}/fuzz-artifacts/)" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds} s with every property kept"
