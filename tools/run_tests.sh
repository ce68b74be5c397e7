#!/usr/bin/env bash
# Builds everything and runs every suite: style, type and import checks, host unit
# tests (CTest), harness tests, the Office exports opened by LibreOffice, page
# unit tests (Vitest), page tests in Chromium and end-to-end tests of the real
# window. Ends with the seconds each phase took on one line, then one line
# "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The seconds of each phase, printed on one line at the end so that a phase
# that grows is seen.
phase_names=()
phase_seconds=()
phase_name=""
phase_start=$SECONDS
phase() { # name: ends the phase running and starts this one ("" ends it only)
  if [ -n "$phase_name" ]; then
    phase_names+=("$phase_name")
    phase_seconds+=($((SECONDS - phase_start)))
  fi
  phase_name=$1
  phase_start=$SECONDS
}
phase_line() {
  phase ""
  local line="" i
  for i in "${!phase_names[@]}"; do line+="${line:+, }${phase_names[$i]} ${phase_seconds[$i]}"; done
  echo "seconds per phase: $line; total $SECONDS"
}

phase packages
bash tools/install_deps.sh || exit 1

results="$root/test-results"
rm -rf "$results" && mkdir -p "$results"
passed=0
failed=0
count() { passed=$((passed + $1)); failed=$((failed + $2)); }

check() { # name, command...: a check that counts as one test
  local name=$1; shift
  if "$@" >"$results/$name.log" 2>&1; then count 1 0; echo "ok   $name"; else count 0 1; echo "FAIL $name"; cat "$results/$name.log"; fi
}

phase build
echo "== build"
jobs=$(nproc)
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && ninja -C build -j "$jobs"; }; then
  echo "the build failed"
  phase_line
  echo "0 passed, 1 failed"
  exit 1
fi

phase checks
echo "== checks"
check typecheck npx tsc --noEmit -p tsconfig.json
check import-rooms sh -c 'node --test tools/check_imports.test.mjs && node tools/check_imports.mjs'
mapfile -t cxx_files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')
check clang-format clang-format --dry-run --Werror "${cxx_files[@]}"
# The engine keeps a script with any non-ASCII character at two bytes a character.
check ascii-scripts sh -c '! LC_ALL=C grep -l -P "[^\x00-\x7F]" build/dist/assets/*.js'
check window-preload sh -c 'node --test tools/check_window_preload.test.mjs && node tools/check_window_preload.mjs build/dist'
check start-styles sh -c 'node --test tools/check_start_styles.test.mjs && node tools/check_start_styles.mjs build/dist'
check startup-trace node --test bench/startup/traceTasks.test.mjs

phase host
echo "== host tests"
ctest --test-dir build -j "$jobs" --output-on-failure --output-junit "$results/ctest.xml" | tail -n 3
read -r c_tests c_failures < <(node -e '
  const xml = require("fs").readFileSync(process.argv[1], "utf8");
  const attr = (n) => Number((xml.match(new RegExp("<testsuite[^>]*\\b" + n + "=\"(\\d+)\"")) || [0, 0])[1]);
  console.log(attr("tests") - attr("skipped") - attr("disabled"), attr("failures") + attr("errors"));
' "$results/ctest.xml" 2>/dev/null || echo "0 1")
count $((c_tests - c_failures)) "$c_failures"

node_suite() { # name, folder, phase[, files at once]: node's own test runner
  local name=$1 folder=$2 at_once=${4:-}
  phase "$3"
  [ -d "$folder" ] && compgen -G "$folder/*.test.mjs" >/dev/null || return 0
  echo "== $name"
  node --test ${at_once:+--test-concurrency=$at_once} --test-timeout=600000 --test-reporter=spec --test-reporter-destination=stdout \
    --test-reporter=tap --test-reporter-destination="$results/$name.tap" "$folder"/*.test.mjs
  local p f
  p=$(grep -E '^# pass ' "$results/$name.tap" | awk '{print $3}')
  f=$(grep -E '^# fail ' "$results/$name.tap" | awk '{print $3}')
  count "${p:-0}" "${f:-1}"
}

node_suite harness tests/harness harness
node_suite office tests/office office

phase "page unit"
echo "== page unit tests"
npx vitest run --reporter=default --reporter=json --outputFile="$results/vitest.json"
read -r v_passed v_failed < <(node -e '
  const r = require(process.argv[1]);
  console.log(r.numPassedTests, r.numFailedTests + (r.numTotalTestSuites && r.success === false && r.numFailedTests === 0 ? 1 : 0));
' "$results/vitest.json" 2>/dev/null || echo "0 1")
count "$v_passed" "$v_failed"

# The page tests serve one build of their harness instead of one each.
KORVEL_PAGE_BUILD_DIR="$results/page-build" node_suite page tests/page page
# Each window test file has its own display, ports and homes, and spends much of
# its time waiting on its window: two files at a time even on two cores.
node_suite e2e tests/e2e window $((jobs > 2 ? jobs - 1 : 2))

phase_line
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
