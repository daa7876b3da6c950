// Huge pages on POSIX: private SHM_HUGETLB segments, removed at once so
// that detaching frees them.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "lib_quillon_c/core/mem_huge_page_sys.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/low/low_log.h"

#ifndef SHM_HUGETLB
// Creates a private huge-page segment, attaches it and marks it for removal straight away, so that
// its lifetime is tied to the attachment and a later detach is enough to release the pages.
// Failures are logged with the pool's current total, and an attach failure yields null. The
// definition here serves headers that lack the flag.
#define SHM_HUGETLB 04000
#endif

void *mem_huge_page_sys_attach(uint64_t r, unsigned long held) {
  const char *ident = low_log_identifier();
  void *p = nullptr;
  int id = shmget(IPC_PRIVATE, r, IPC_CREAT | SHM_HUGETLB | 0600);
  if (id < 0) {
    low_log_printf(6, ident,
                   "Error allocating huge pages. Current allocation: %luB, requested allocation: "
                   "%luB, error: %s",
                   held, static_cast<unsigned long>(r), strerror(errno));
  } else {
    p = shmat(id, nullptr, 0);
    // shmat signals failure with address -1, not null, so it is translated for the callers.
    if (p == reinterpret_cast<void *>(-1)) {
      p = nullptr;
      low_log_printf(6, ident,
                     "Error attaching huge pages. Current allocation: %luB, requested allocation: "
                     "%luB, error: %s",
                     held, static_cast<unsigned long>(r), strerror(errno));
    }
    // Done even when the attach failed: an unmarked System V segment would outlive the process. If
    // only the marking fails, the attached pages are still returned.
    if (shmctl(id, IPC_RMID, nullptr) != 0)
      low_log_printf(6, ident,
                     "Error removing huge pages. Current allocation: %luB, requested allocation: "
                     "%luB, error: %s",
                     held, static_cast<unsigned long>(r), strerror(errno));
  }
  return p;
}

void mem_huge_page_sys_detach(void *p, int *error) {
  if (shmdt(p) == 0) return;
  // Saved at once, since later calls may overwrite errno.
  int e = errno;
  if (error != nullptr) {
    *error = e;
    return;
  }
  // shmdt gives EINVAL when no segment is attached at this address, which points to a caller's
  // mistake rather than a system failure.
  if (e == EINVAL) RS_FAIL("Freeing normal allocation as huge allocation (errno=%d).", e);
  low_log_printf(6, low_log_identifier(), "Error unmapping huge pages: %s", strerror(e));
}
