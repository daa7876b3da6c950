// The memory API's system side (mem_sys_posix.cc and its Windows form):
// page mappings for large blocks and the process figures the banks report.
// A failed call leaves its reason in errno (POSIX) or the last Win32 error.
#pragma once

#include <cstddef>
#include <cstdint>

// Zeroed read-write pages, null when refused.
void *mem_sys_map(size_t size);
// The block resized, moved when needed with its contents; null when refused
// (the old block is then untouched).
void *mem_sys_remap(void *block, size_t old_size, size_t size);
bool mem_sys_unmap(void *block, size_t size);
// The process's virtual size in bytes, 0 when unknown.
uint64_t mem_sys_process_vsize();
// The system's limit on mappings per process; false (logged) when unknown.
bool mem_sys_map_count(uint64_t *value);
