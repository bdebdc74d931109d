#!/usr/bin/env bash
# Installs what is needed, builds a test build, and runs every test (unit, page, end to end).
# In CI (CI=true), or with KV_SANITIZE=ON, it then runs the unit tests and the end-to-end
# tests of the bridge, windows, modules, menus and tray again in a build of their own under
# AddressSanitizer and LeakSanitizer.
# It ends with one line for all its phases: "N passed, N failed, N skipped" (scripts/tong-ket.py);
# with CI=true a skipped test fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

ket_qua=$(mktemp -d)
pha=()  # name, JUnit file, ctest status; per ctest call
buoc="installing the dependencies"
ket_thuc() {
  local rc=$? dung=()
  trap - EXIT
  set +e
  [[ -n "$buoc" ]] && dung=(--dung "$buoc")
  echo
  python3 "$top/scripts/tong-ket.py" "${dung[@]}" "${pha[@]}"
  local kq=$?
  rm -rf "$ket_qua"
  ((rc == 0)) && rc=$kq
  exit "$rc"
}
trap ket_thuc EXIT

# One ctest call: a filter that matches nothing is an error, never an empty pass.
chay_ctest() {
  local ten=$1 junit="$ket_qua/${#pha[@]}.xml" rc=0
  shift
  ctest --no-tests=error --output-on-failure --timeout 600 --output-junit "$junit" "$@" || rc=$?
  pha+=("$ten" "$junit" "$rc")
}

bash scripts/install-deps.sh
buoc="building the test build"
# A port of its own, so a running demo on the default port does not collide.
cmake --preset test
cmake --build build-test -j"$(nproc)"
buoc="running the tests"
chay_ctest "tests" --test-dir build-test "$@"

if [[ "${CI:-}" == true || "${KV_SANITIZE:-}" == ON ]]; then
  buoc="building the sanitized build"
  # A leak of ours fails these; tests/lsan.supp names the libraries' own, with reasons.
  cmake -S . -B build-asan -G Ninja -DKV_SANITIZE=ON -DKV_BAN_THU=ON -DKV_E2E=ON \
    -DTRUNG_TAM_MAC_DINH=http://127.0.0.1:47931
  cmake --build build-asan -j"$(nproc)" --target unit_tests giai_ma_anh fuzz_cau_hinh kv-profiler kv-cua-devtools \
    may_chay_bundle kieu_npm may_chay_npm_thu
  buoc="running the sanitized tests"
  # A test program left out of the build above shows as NAME_NOT_BUILT: it runs, and fails.
  # The kill-at-every-step runs have no native part of the product, nor has the
  # file system of the tests that forgets (kv-dia-quen, not built here): once,
  # above, is enough.
  chay_ctest "sanitized unit tests" --test-dir build-asan -R '^[A-Z]|_NOT_BUILT$' -E '^(MayChayGiet|DiaQuen)$'
  # One call per module, so a module whose tests were renamed away fails here.
  # Closing the main window ends the app while the engine still holds a small cycle
  # from the view's construction (192 bytes, reported as indirect only): that test
  # runs unsanitized above.
  for m in lenh cua_so mo_dun thuc_don khay trang_xau; do
    chay_ctest "sanitized e2e $m" --test-dir build-asan -L e2e -R "^e2e\.$m\." -E 'test_dong_cua_so_chinh$'
  done
fi
buoc=""
