// file_beneath: Windows has no link-free walk here; every path is refused.
#include "lib_quillon_c/io/file_beneath.h"

error_stack_t *file_open_beneath(file_t **file, const char *, const char *path, uint32_t) {
  *file = nullptr;
  return es_new(ES_CODE_NOT_SUPPORTED, "Opening \"%s\" confined to a directory is not offered on this platform.", path);
}
