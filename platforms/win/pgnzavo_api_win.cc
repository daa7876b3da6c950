// The adapter's zavo2 table in the Windows DLL, which does not carry the
// deduplication library yet: the API never starts, so images on the
// deduplicating transports fail their first read or write with a clear
// code, and nothing else of the table is reached.
#include <windows.h>

#include "plugin/pgnzavo.h"

namespace {

uint32_t noAssertHandler(zavo2_assert_handler_t, void *, uint64_t) { return 0; }
uint32_t noInitialize(const char *, char **) { return ZAVO2_E_FEATURE_UNSUPPORTED; }
uint32_t noFinalize(char **) { return ZAVO2_E_NOT_INITIALIZED; }
const char *errorText(uint32_t code) {
  return code == ZAVO2_E_FEATURE_UNSUPPORTED ? "Feature unsupported" : "API not initialized";
}
uint32_t freeText(char *) { return 0; }
double wallNow() { return static_cast<double>(GetTickCount64()) / 1000.0; }
void sleepSeconds(unsigned s) { Sleep(s * 1000u); }

}  // namespace

const PgnZavoApi pgnZavoLibraryApi = [] {
  PgnZavoApi a{};
  a.register_assert_handler = noAssertHandler;
  a.initialize = noInitialize;
  a.finalize = noFinalize;
  a.error_string = errorText;
  a.free_string = freeText;
  a.now = wallNow;
  a.sleep_seconds = sleepSeconds;
  return a;
}();
