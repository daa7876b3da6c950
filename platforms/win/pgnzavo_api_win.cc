// The adapter's clock and pause on Windows: the wall clock in seconds since
// 1970, as the POSIX form gives it.
#include <windows.h>

#include "plugin/pgnzavo.h"

double pgnZavoWallNow() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULONGLONG t = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<double>(t - 116444736000000000ull) / 1e7;
}

void pgnZavoSleepSeconds(unsigned s) { Sleep(s * 1000u); }
