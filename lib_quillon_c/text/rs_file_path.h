// rs_file_path: a file path object with a 1024-byte buffer inside the record
// that moves to the heap (in steps of 512 bytes, never shrinking) for longer
// paths. It appends components, normalises, makes paths absolute and splits
// off the last component. Every operation checks the record first; misuse is
// an assertion. An object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  FILE_PATH_MAGIC1 = 0x575E9E52u,
  FILE_PATH_MAGIC2 = 0x9CC1CDE9u,
  FILE_PATH_MAGIC1_FREED = 0xA8A161ADu,
  FILE_PATH_MAGIC2_FREED = 0x633E3216u,
};

enum { FILE_PATH_STATIC_SIZE = 1024, FILE_PATH_GROWTH = 512 };

struct rs_file_path_t {
  uint32_t magic1;
  uint32_t length;                     // without the terminating NUL
  char buffer[FILE_PATH_STATIC_SIZE];  // the text while static
  char *heap;                          // the text once dynamic; NULL while static
  uint32_t allocated;                  // heap size; 0 while static
  uint32_t magic2;
};

void rs_file_path_check(const rs_file_path_t *path, uint32_t strength);
void rs_file_path_init(rs_file_path_t *path, const char *text);
rs_file_path_t *rs_file_path_create(const char *text);
void rs_file_path_destroy(rs_file_path_t *path);
void rs_file_path_finalise(rs_file_path_t *path);
void rs_file_path_set(rs_file_path_t *path, const char *text);
void rs_file_path_clear(rs_file_path_t *path);
const char *rs_file_path_text(const rs_file_path_t *path);  // without the check
const char *rs_file_path_str(const rs_file_path_t *path);
uint32_t rs_file_path_length(const rs_file_path_t *path);
bool rs_file_path_is_absolute(const rs_file_path_t *path);
bool rs_file_path_ends_with_slash(const rs_file_path_t *path);
uint32_t rs_file_path_depth(const rs_file_path_t *path);
bool rs_file_path_equal(const rs_file_path_t *path, const rs_file_path_t *other);
bool rs_file_path_name_is_valid(const char *text);
bool rs_file_path_is_valid(const rs_file_path_t *path);
bool rs_file_path_unc_prefix(const char *text);
void rs_file_path_reserve(rs_file_path_t *path, uint32_t n);
void rs_file_path_append_raw(rs_file_path_t *path, const char *text);
void rs_file_path_add_slash(rs_file_path_t *path);
void rs_file_path_append(rs_file_path_t *path, const char *text);
void rs_file_path_append_dir(rs_file_path_t *path, const char *text);
int rs_file_path_append_printf(rs_file_path_t *path, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void rs_file_path_set_parts(rs_file_path_t *path, const char *directory, const char *name,
                            const char *extension);
void rs_file_path_to_slashes(rs_file_path_t *path);
void rs_file_path_normalise(rs_file_path_t *path);
void rs_file_path_set_cwd(rs_file_path_t *path);
void rs_file_path_make_absolute(rs_file_path_t *path);
void rs_file_path_extension(const rs_file_path_t *path, rs_file_path_t *other);
// Moves the last component into destination (NULL: it is dropped).
void rs_file_path_split_last(rs_file_path_t *path, rs_file_path_t *destination);
