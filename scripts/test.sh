#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test suite: the C++ tests (CTest), the
# same tests built with AddressSanitizer + UndefinedBehaviorSanitizer, the two libFuzzer targets
# (built with clang and run briefly), the web unit tests (Vitest), and the browser and end-to-end
# suites. Ends non-zero when anything fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${TW_JOBS:-$(nproc)}

bash scripts/setup.sh || { echo "test: setup failed"; exit 1; }

failed=()
step() {
  local name=$1; shift
  echo "=== $name"
  if "$@"; then echo "=== $name: ok"; else echo "=== $name: FAILED"; failed+=("$name"); fi
}

native() {
  [[ -f build/CMakeCache.txt ]] || cmake -S . -B build -G Ninja || return 1
  cmake --build build -j "$jobs" || return 1
  # the test build of the application that the update end-to-end test installs and updates
  cmake --build build -j "$jobs" --target updatetest || return 1
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
}

sanitized() {
  [[ -f build-asan/CMakeCache.txt ]] || cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTW_SANITIZE=ON -DTW_BUILD_WEB=OFF -DTW_BUILD_BENCH=OFF || return 1
  cmake --build build-asan -j "$jobs" || return 1
  local run=(env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ctest --test-dir build-asan --output-on-failure --timeout 600 -LE no_sanitize)
  "${run[@]}" -j "$jobs" && return 0
  # The leak checker's own stop-the-world tracer now and then crashes while a program that passed
  # is exiting ("Tracer caught signal 11", then "LeakSanitizer has encountered a fatal error"): no
  # finding, and no result. Only when every failed test is such a case are they run once more.
  lsan_tool_failures_only build-asan || return 1
  echo "--- the leak checker itself failed at exit; running those tests again"
  "${run[@]}" --rerun-failed
}

# Whether every test that failed in the last run passed its own checks and then lost its exit to a
# crash of the leak checker's tracer.
lsan_tool_failures_only() {
  local dir=$1 list=$1/Testing/Temporary/LastTestsFailed.log name
  [[ -s $list ]] || return 1
  while IFS=: read -r _ name; do
    awk -v t=" Test: $name" '/^[0-9]+\/[0-9]+ Test: / && substr($0, length($0) - length(t) + 1) == t { on = 1 }
      on { print } on && /end time:/ { exit }' \
      "$dir/Testing/Temporary/LastTest.log" >"$dir/Testing/Temporary/one.log"
    grep -q 'LeakSanitizer has encountered a fatal error' "$dir/Testing/Temporary/one.log" &&
      grep -q '^\[  PASSED  \]' "$dir/Testing/Temporary/one.log" &&
      ! grep -q -E 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer: detected' "$dir/Testing/Temporary/one.log" ||
      return 1
  done <"$list"
}

fuzz_targets() {
  # The socket server's request path and twick's MCP input path, built with clang and libFuzzer in
  # a folder of their own and each run for a short while (TW_FUZZ_SECONDS, default 20) from an empty
  # corpus: a target that no longer builds, or any crash, leak, time-out or undefined behaviour it
  # finds, fails the step. Inputs that fail are kept in build-fuzz/ as crash-*, leak-* or timeout-*.
  [[ -f build-fuzz/CMakeCache.txt ]] || cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTW_FUZZ=ON -DTW_BUILD_WEB=OFF -DTW_BUILD_BENCH=OFF || return 1
  cmake --build build-fuzz -j "$jobs" --target fuzz_request_reader mcp_reader_fuzz || return 1
  local target
  for target in fuzz_request_reader mcp_reader_fuzz; do
    echo "--- $target"
    "build-fuzz/bin/$target" -max_total_time="${TW_FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/" || return 1
  done
}

web_unit() { (cd web && npx vitest run); }

e2e() {
  # Browser tests and end-to-end tests of the real application, run under Node's test runner.
  local files
  files=$([[ -d e2e ]] && find e2e -name '*.test.mjs' | sort)
  [[ -n $files ]] || { echo "no end-to-end tests yet"; return 0; }
  TW_ROOT="$root" node --test --test-concurrency=1 $files
}

sanitized_app() {
  # The real application built with the sanitizers embeds the placeholder page, which also lets the
  # asset-scheme test run; leaks inside GTK and WebKit are theirs, so leak checking is off here.
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TW_APP_BIN="$root/build-asan/bin/tarnwick" TW_ROOT="$root" node --test --test-concurrency=1 e2e/app.test.mjs
}

step "native tests" native
step "sanitizer tests" sanitized
step "fuzz targets" fuzz_targets
step "web unit tests" web_unit
step "browser and end-to-end tests" e2e
step "sanitized application end to end" sanitized_app

# Only the end of a long log may be kept: the failed C++ tests and their failure lines are repeated
# here so that they are in it.
failed_ctests() {
  local dir=$1 list=$1/Testing/Temporary/LastTestsFailed.log
  [[ -s $list ]] || return 0
  echo "--- failed in $dir:"
  cat "$list"
  grep -E -A3 '^[^ ]*:[0-9]+: Failure|ERROR: AddressSanitizer|runtime error:|\[  FAILED  \] [^ ]+ \(' \
    "$dir/Testing/Temporary/LastTest.log" | head -n 120
}

if ((${#failed[@]})); then
  [[ " ${failed[*]} " == *" native tests "* ]] && failed_ctests build
  [[ " ${failed[*]} " == *" sanitizer tests "* ]] && failed_ctests build-asan
  echo "test: FAILED: ${failed[*]}"
  exit 1
fi
echo "test: all suites passed"
