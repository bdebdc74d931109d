#!/usr/bin/env bash
# Runs the runner's tests (test/, or the directory given after node) with
# Node's test runner (TAP output). A skipped or to-do test ends the run with
# 77, which ctest shows as skipped; with CI=true it fails, naming the test and
# its reason.
set -uo pipefail
ra=$(mktemp)
trap 'rm -f "$ra"' EXIT
"$1" --test --test-reporter=tap "${2:-test/}" | tee "$ra"
rc=${PIPESTATUS[0]}
((rc == 0)) || exit "$rc"
if grep -Eq '^# (skip|skipped|todo) [1-9]' "$ra"; then
  grep -E '# (SKIP|TODO)' "$ra" | sed 's/^ */SKIPPED: /'
  [[ "${CI:-}" == true ]] && { echo "CI=true: a skipped test fails the run"; exit 1; }
  exit 77
fi
