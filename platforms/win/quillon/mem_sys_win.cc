// The memory API's system side on Windows: large blocks in committed
// virtual memory, the process size from the memory status call. Windows
// sets no limit on the number of mappings.
#include <windows.h>

#include <cstring>

#include "lib_quillon_c/core/mem_sys.h"
#include "lib_quillon_c/core/usebanks.h"

void *mem_sys_map(size_t size) {
  return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void *mem_sys_remap(void *block, size_t old_size, size_t size) {
  void *fresh = mem_sys_map(size);
  if (fresh == nullptr) return nullptr;
  memcpy(fresh, block, old_size < size ? old_size : size);
  VirtualFree(block, 0, MEM_RELEASE);
  return fresh;
}

bool mem_sys_unmap(void *block, size_t) { return VirtualFree(block, 0, MEM_RELEASE) != 0; }

uint64_t mem_sys_process_vsize() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalVirtual - status.ullAvailVirtual;
}

bool mem_sys_map_count(uint64_t *value) {
  *value = UINT64_MAX;
  return true;
}

// Looked up by name, as older systems lack it; all ones when unknown.
uint64_t ms_available_memory(void) {
  HMODULE kernel = GetModuleHandleA("Kernel32.dll");
  if (kernel == nullptr) return UINT64_MAX;
  typedef BOOL(WINAPI * status_fn)(LPMEMORYSTATUSEX);
  status_fn status_ex = reinterpret_cast<status_fn>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "GlobalMemoryStatusEx")));
  if (status_ex == nullptr) return UINT64_MAX;
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!status_ex(&status)) return UINT64_MAX;
  return status.ullAvailPhys;
}
