// The system side of huge-page memory (mem_huge_page_posix.cc and its
// Windows form).
#pragma once

#include <cstdint>

// r bytes of huge pages (r a multiple of the huge-page size), or null after
// logging why; held is the pool's current total, for the log line.
void *mem_huge_page_sys_attach(uint64_t r, unsigned long held);
// Frees pages from mem_huge_page_sys_attach. A failure is stored in *error
// when error is given, else reported (an address never attached asserts).
void mem_huge_page_sys_detach(void *p, int *error);
