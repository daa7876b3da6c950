// file_whole: the sizes of a file from its status (POSIX).
#include "lib_quillon_c/io/file_whole.h"

#include <sys/stat.h>

#include "lib_quillon_c/io/file_sys.h"

error_stack_t *file_sizes(const char *path, uint64_t *allocated, uint64_t *logical) {
  struct stat st;
  if (!file_stat_buffer(path, true, &st)) {
    *allocated = *logical = 0;
    return es_internal_reference_errno("#EBB61AC2");
  }
  *logical = static_cast<uint64_t>(st.st_size);
  *allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  if (*allocated < *logical) *allocated = *logical;
  return nullptr;
}
