// Defaults of the sanitizer build, read by the runtime before main.
extern "C" {

// Leaks fail the run (exit code 23); the engine's and the libraries' one-time
// allocations are suppressed, each for a stated reason, in tests/lsan.supp.
const char* __lsan_default_options() {
  return "suppressions=" KV_LSAN_SUPP ":print_suppressions=0";
}

// The slow unwinder: the libraries have no frame pointers, and a stack that
// stops at g_malloc cannot tell the engine's allocation from ours.
const char* __asan_default_options() {
  return "detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=40";
}
}
