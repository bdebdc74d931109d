#!/usr/bin/env bash
# chay-node.sh NODE [TEST FILE OR DIRECTORY...]: runs the runner's tests (test/,
# or what is given) with Node's test runner (TAP output). A skipped or to-do test or block,
# at any depth, ends the run with 77, which ctest shows as skipped; with CI=true
# it fails, naming the test and its reason. A file that makes no progress for
# 90 s fails, naming the test it hangs in (bao-treo.mjs).
set -uo pipefail
(($# > 1)) || set -- "$1" test/
day=$(cd "$(dirname "$0")" && pwd)
ra=$(mktemp)
trap 'rm -f "$ra"' EXIT
"$1" --test --test-reporter=tap --test-reporter-destination=stdout \
  --test-reporter="$day/bao-treo.mjs" --test-reporter-destination=stderr "${@:2}" | tee "$ra"
rc=${PIPESTATUS[0]}
((rc == 0)) || exit "$rc"
# The summary counts top-level tests only: a skipped block or subtest shows in its own line.
if grep -Eq '^ *(not )?ok [0-9]+ - .* # (SKIP|TODO)' "$ra"; then
  grep -E '^ *(not )?ok [0-9]+ - .* # (SKIP|TODO)' "$ra" | sed 's/^ */SKIPPED: /'
  [[ "${CI:-}" == true ]] && { echo "CI=true: a skipped test fails the run"; exit 1; }
  exit 77
fi
