// Lets a sanitizer build of a test run with the modem-line shim preloaded:
// the preloaded library comes before the sanitizer runtime, which the
// runtime's link-order check would otherwise refuse. Link it into test
// executables that are started with LD_PRELOAD of the shim.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }
