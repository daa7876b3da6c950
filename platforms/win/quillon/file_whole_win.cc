// file_whole: the sizes of a file (Windows): the logical size, and what
// the file system gave it (the compressed size of sparse or compressed
// files, else at least the logical size).
#include "lib_quillon_c/io/file_whole.h"

#include "platforms/win/quillon/io_win.h"

error_stack_t *file_sizes(const char *path, uint64_t *allocated, uint64_t *logical) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
    *allocated = *logical = 0;
    win_errno_from_last();
    return es_internal_reference_errno("#EBB61AC2");
  }
  *logical = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  DWORD high = 0;
  DWORD low = GetCompressedFileSizeA(path, &high);
  uint64_t on_disk = *logical;
  if (low != INVALID_FILE_SIZE || GetLastError() == NO_ERROR) on_disk = (uint64_t(high) << 32) | low;
  *allocated = on_disk < *logical ? *logical : on_disk;
  return nullptr;
}

// Reservation and release of space are not offered here: a reserved file
// stays a plain empty one.
error_stack_t *file_reserve_space(const char *path, uint64_t) {
  error_stack_t *es =
      es_new(static_cast<int32_t>(FILE_EXTEND_ALLOCATION_UNSUPPORTED), "Operation unsupported.");
  es_add(es, "Error reserving space for file \"%s\".", path);
  return es;
}

error_stack_t *file_trim_step(const char *) { return nullptr; }

bool file_direct_supported(const char *) { return false; }
