// rope: the library's growable byte string.
//
// A rope is a counted run of arbitrary bytes (zeros allowed) that is always
// followed by one zero byte, so rope_str can be handed to C text functions.
// There is no spare capacity: the data block holds exactly length + 1 bytes
// and every change of length is one mem_realloc. Operations that treat the
// rope as a C text (rope_find_str, rope_remove_char, rope_sync_length) see only
// the bytes before the first zero byte, "the rope's text".
//
// Allocated ropes come from rope_create_* and end with rope_destroy; ropes
// embedded in other records use rope_init_* and rope_finalise. Contract
// violations are assertions. No lock: one rope is used by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  ROPE_MAGIC1 = 0xA2B59D1Fu,
  ROPE_MAGIC2 = 0xBB8B1783u,
  ROPE_MAGIC1_FREED = 0x5D4A62E0u,
  ROPE_MAGIC2_FREED = 0x4474E87Cu,
};

struct rope_t {
  uint32_t magic1;
  char *data;       // length + 1 bytes from the memory API; never null while live
  uint64_t length;  // content bytes
  uint32_t magic2;
};

// Creation and release. A null string stands for the empty string.
void rope_init_sized(rope_t *rope, uint64_t n);  // the n bytes are not cleared
void rope_init_bytes(rope_t *rope, const void *bytes, uint64_t n);
void rope_init_copy(rope_t *rope, const rope_t *other);
void rope_init_str(rope_t *rope, const char *str);
rope_t *rope_create_sized(uint64_t n);
rope_t *rope_create_bytes(const void *bytes, uint64_t n);
rope_t *rope_duplicate(const rope_t *rope);
rope_t *rope_create_str(const char *str);
rope_t *rope_create_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void rope_finalise_data(rope_t *rope, bool free_data);
void rope_finalise(rope_t *rope);
void rope_free_record(rope_t *rope, bool free_data);
void rope_destroy(rope_t *rope);
// Gives the destination the source's data and length; frees the source record.
void rope_move(rope_t *source, rope_t *destination);

// Reading.
char *rope_str(const rope_t *rope);
unsigned char *rope_data(const rope_t *rope);
char *rope_end(const rope_t *rope);  // the terminating zero
uint64_t rope_length(const rope_t *rope);
bool rope_is_empty(const rope_t *rope);
unsigned rope_byte_at(const rope_t *rope, uint64_t i);  // i <= length
int rope_compare(const rope_t *a, const rope_t *b);      // -1, 0, 1, unsigned bytes
bool rope_equal(const rope_t *a, const rope_t *b, bool ignore_case);
bool rope_equal_str(const rope_t *rope, const char *str);
bool rope_equal_bytes(const rope_t *rope, const void *bytes, uint64_t n);
int64_t rope_find_char(const rope_t *rope, int c);  // -1 when absent
int64_t rope_find_char_from(const rope_t *rope, uint64_t from, int c);
int64_t rope_find_char_last(const rope_t *rope, int c);
int64_t rope_find_str(const rope_t *rope, const char *str);       // in the text
int64_t rope_find_str_last(const rope_t *rope, const char *str);  // in the text
bool rope_contains_str(const rope_t *rope, const char *str);      // in all bytes
bool rope_has_nul(const rope_t *rope);
// Requires start < length and start + n <= length.
rope_t *rope_substring(const rope_t *rope, uint64_t start, uint64_t n);

// Changing length and content.
void rope_reserve(rope_t *rope, uint64_t n);     // data block of exactly n bytes
void rope_set_length(rope_t *rope, uint64_t n);  // new bytes undefined
void rope_truncate(rope_t *rope, uint64_t n);    // only when n < length
void rope_extend(rope_t *rope, uint64_t n);
bool rope_try_extend(rope_t *rope, uint64_t n);  // false (unchanged) when memory is short
void rope_clear(rope_t *rope);
void rope_sync_length(rope_t *rope);  // length := position of the first zero byte
void rope_set_bytes(rope_t *rope, const void *bytes, uint64_t n);
void rope_copy(rope_t *rope, const rope_t *other);
void rope_set_str(rope_t *rope, const char *str);
void rope_set_char(rope_t *rope, int c);
void rope_append_bytes(rope_t *rope, const void *bytes, uint64_t n);
void rope_append_rope(rope_t *rope, const rope_t *other);
void rope_append_str(rope_t *rope, const char *str);
void rope_append_char(rope_t *rope, int c);
void rope_prepend_bytes(rope_t *rope, const void *bytes, uint64_t n);
void rope_prepend_rope(rope_t *rope, const rope_t *other);
void rope_prepend_str(rope_t *rope, const char *str);
void rope_prepend_char(rope_t *rope, int c);
void rope_insert_str(rope_t *rope, uint64_t offset, const char *str);
void rope_insert_zeros(rope_t *rope, uint64_t offset, uint64_t n);
void rope_delete_range(rope_t *rope, uint64_t offset, uint64_t n);
void rope_delete_head(rope_t *rope, uint64_t n);
void rope_write_bytes_at(rope_t *rope, uint64_t offset, const void *bytes, uint64_t n);
void rope_put_bytes_at(rope_t *rope, uint64_t offset, const void *bytes, uint64_t n);
void rope_zero(rope_t *rope);
void rope_strip_trailing_char(rope_t *rope, int c);
void rope_strip_leading_blanks(rope_t *rope);
void rope_remove_char(rope_t *rope, int c);
// False and no change when the pattern does not occur (also when it is
// longer than the rope).
bool rope_replace_first(rope_t *rope, const char *pattern, const char *replacement);

// Formatting.
int rope_vprintf_at(rope_t *rope, uint64_t offset, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
int rope_vprintf_at_checked(rope_t *rope, uint64_t offset, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
// *rope null: a new rope of offset + count bytes is stored there; else the
// rope's length becomes offset + count. The text is then formatted in place.
void rope_printf_prepare(rope_t **rope, uint64_t offset, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
void rope_append_printf(rope_t *rope, const char *format, ...) __attribute__((format(printf, 2, 3)));
void rope_append_vprintf(rope_t *rope, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Ends the content at a formatted zero byte.
void rope_set_printf(rope_t *rope, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Object-table describe: "   \"<printable bytes of the first 65>\".\n"
// appended to a report text of size bytes.
void rope_describe(const void *rope, char *text, size_t size);
