// Huge pages on Windows: large-page virtual memory, which needs the
// lock-pages privilege; without it every request fails and the pool falls
// back as it does when a POSIX system has no huge pages configured.
#include <windows.h>

#include "lib_quillon_c/core/mem_huge_page_sys.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/low/low_log.h"

void *mem_huge_page_sys_attach(uint64_t r, unsigned long held) {
  void *p = VirtualAlloc(nullptr, r, MEM_COMMIT | MEM_RESERVE | MEM_LARGE_PAGES, PAGE_READWRITE);
  if (p == nullptr)
    low_log_printf(6, low_log_identifier(),
                   "Error allocating huge pages. Current allocation: %luB, requested allocation: "
                   "%lluB, error: %lu",
                   held, static_cast<unsigned long long>(r), GetLastError());
  return p;
}

void mem_huge_page_sys_detach(void *p, int *error) {
  if (VirtualFree(p, 0, MEM_RELEASE)) return;
  int e = static_cast<int>(GetLastError());
  if (error != nullptr) {
    *error = e;
    return;
  }
  if (e == ERROR_INVALID_PARAMETER)
    RS_FAIL("Freeing normal allocation as huge allocation (errno=%d).", e);
  low_log_printf(6, low_log_identifier(), "Error unmapping huge pages: %d", e);
}
