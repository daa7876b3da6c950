// rope: growable byte strings with an exact-size data block (see rope.h).
#include "lib_quillon_c/text/rope.h"

#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

// Implements a byte string whose block holds the content plus a closing NUL, so it can be handed
// to C string functions although zero bytes may be part of it. Size changes mostly go through
// rope_set_length, which may move the block: pointers got earlier from rope_str, rope_data or
// rope_end are stale afterwards. Functions that accept bytes of the same rope therefore secure
// them first. Byte-wise functions go by the stored length, while those built on strlen or strstr
// stop at the first NUL. Ropes set up with an init function end with rope_finalise, created ones
// with rope_destroy.
uint64_t text_length(const rope_t *rope) { return strlen(rope->data); }

// Byte-wise search over all content bytes; -1 when the pattern does not fit
// or does not occur. A pattern longer than the rope simply cannot occur.
int64_t find_bytes(const rope_t *rope, const char *pattern, uint64_t plen) {
  if (plen > rope->length) return -1;
  // An empty pattern matches at 0, even in an empty rope.
  for (uint64_t i = 0; i + plen <= rope->length; ++i) {
    if (memcmp(rope->data + i, pattern, plen) == 0) return (int64_t)i;
  }
  return -1;
}

void write_magics(rope_t *rope) {
  rope->magic1 = ROPE_MAGIC1;
  rope->magic2 = ROPE_MAGIC2;
}

}  // namespace

// ---- creation and release --------------------------------------------------

void rope_init_sized(rope_t *rope, uint64_t n) {
  rope->magic1 = ROPE_MAGIC1;
  // One byte more than the length, for the terminator. The n content bytes are not written here;
  // filling them is left to the caller.
  rope->data = static_cast<char *>(mem_alloc(n + 1));
  rope->data[n] = 0;
  rope->length = n;
  rope->magic2 = ROPE_MAGIC2;
}

void rope_init_bytes(rope_t *rope, const void *bytes, uint64_t n) {
  rope_init_sized(rope, n);
  // The test lets callers pass NULL together with a length of 0.
  if (n) memcpy(rope->data, bytes, n);
}

void rope_init_copy(rope_t *rope, const rope_t *other) {
  rope_init_bytes(rope, other->data, other->length);
}

void rope_init_str(rope_t *rope, const char *str) {
  // NULL counts as the empty string here and in rope_create_str; rope_set_str and rope_append_str
  // have no such rule and need a real string.
  if (!str) str = "";
  rope_init_bytes(rope, str, strlen(str));
}

rope_t *rope_create_sized(uint64_t n) {
  rope_t *rope = static_cast<rope_t *>(mem_alloc(sizeof(rope_t)));
  rope_init_sized(rope, n);
  return rope;
}

rope_t *rope_create_bytes(const void *bytes, uint64_t n) {
  rope_t *rope = rope_create_sized(n);
  if (n) memcpy(rope->data, bytes, n);
  return rope;
}

rope_t *rope_duplicate(const rope_t *rope) { return rope_create_bytes(rope->data, rope->length); }

rope_t *rope_create_str(const char *str) {
  if (!str) str = "";
  return rope_create_bytes(str, strlen(str));
}

rope_t *rope_create_printf(const char *format, ...) {
  rope_t *rope = nullptr;
  va_list args;
  va_start(args, format);
  // The null pointer tells rope_printf_prepare to create the rope in the size it has measured.
  rope_printf_prepare(&rope, 0, format, args);
  va_end(args);
  return rope;
}

void rope_finalise_data(rope_t *rope, bool free_data) {
  // With free_data false the block lives on and belongs to whoever took the pointer beforehand, as
  // rope_move does.
  if (free_data) mem_free(rope->data);
  rope->data = nullptr;
  rope->magic1 = ROPE_MAGIC1_FREED;
  rope->magic2 = ROPE_MAGIC2_FREED;
}

void rope_finalise(rope_t *rope) { rope_finalise_data(rope, true); }

void rope_free_record(rope_t *rope, bool free_data) {
  rope_finalise_data(rope, free_data);
  mem_free(rope);
}

void rope_destroy(rope_t *rope) { rope_free_record(rope, true); }

// Hands the block over without copying the content. The source record is freed as well, so it must
// come from a create function, not from the stack, and must not be the destination.
void rope_move(rope_t *source, rope_t *destination) {
  mem_free(destination->data);
  destination->data = source->data;
  destination->length = source->length;
  write_magics(destination);
  rope_free_record(source, false);
}

// ---- reading ---------------------------------------------------------------

char *rope_str(const rope_t *rope) { return rope->data; }
unsigned char *rope_data(const rope_t *rope) { return reinterpret_cast<unsigned char *>(rope->data); }
char *rope_end(const rope_t *rope) { return rope->data + rope->length; }
uint64_t rope_length(const rope_t *rope) { return rope->length; }
bool rope_is_empty(const rope_t *rope) { return rope->length == 0; }

unsigned rope_byte_at(const rope_t *rope, uint64_t i) {
  // An index equal to the length is allowed and reads the terminator, 0.
  RS_ASSERT(i <= rope->length, "Index is too large.");
  if (i > rope->length) return 0;
  // The cast keeps bytes from 128 up positive where char is signed: 0xFF gives 255, not -1.
  return static_cast<unsigned char>(rope->data[i]);
}

int rope_compare(const rope_t *a, const rope_t *b) {
  // The common part decides first, by unsigned byte values; if it is equal the shorter rope is the
  // smaller one. "ab" against "abc" compares 2 bytes, finds them equal and returns -1.
  uint64_t n = a->length < b->length ? a->length : b->length;
  int c = n ? memcmp(a->data, b->data, n) : 0;
  if (c) return c < 0 ? -1 : 1;
  if (a->length == b->length) return 0;
  return a->length < b->length ? -1 : 1;
}

bool rope_equal(const rope_t *a, const rope_t *b, bool ignore_case) {
  if (a->length != b->length) return false;
  if (!ignore_case) return memcmp(a->data, b->data, a->length) == 0;
  for (uint64_t i = 0; i < a->length; ++i) {
    if (rs_char_to_upper(a->data[i]) != rs_char_to_upper(b->data[i])) return false;
  }
  return true;
}

bool rope_equal_str(const rope_t *rope, const char *str) {
  uint64_t n = strlen(str);
  // str has no NUL among its n bytes, so a rope with a zero byte in its content cannot match.
  return n == rope->length && memcmp(rope->data, str, n) == 0;
}

bool rope_equal_bytes(const rope_t *rope, const void *bytes, uint64_t n) {
  return n == rope->length && (n == 0 || memcmp(rope->data, bytes, n) == 0);
}

int64_t rope_find_char(const rope_t *rope, int c) { return rope_find_char_from(rope, 0, c); }

int64_t rope_find_char_from(const rope_t *rope, uint64_t from, int c) {
  for (uint64_t i = from; i < rope->length; ++i) {
    // Just the low byte of c counts. A start at or beyond the length finds nothing.
    if (rope->data[i] == (char)c) return (int64_t)i;
  }
  return -1;
}

int64_t rope_find_char_last(const rope_t *rope, int c) {
  // i stays one above the index looked at, because an unsigned counter could not go below 0 to end
  // the loop.
  for (uint64_t i = rope->length; i > 0; --i) {
    if (rope->data[i - 1] == (char)c) return (int64_t)(i - 1);
  }
  return -1;
}

int64_t rope_find_str(const rope_t *rope, const char *str) {
  // Sees the text up to the first NUL only; rope_contains_str searches past it.
  const char *p = strstr(rope->data, str);
  return p ? (int64_t)(p - rope->data) : -1;
}

int64_t rope_find_str_last(const rope_t *rope, const char *str) {
  // Search the reversed pattern in the reversed text: the first hit there is
  // the last one here.
  uint64_t n = text_length(rope), m = strlen(str);
  if (m > n) return -1;
  rope_t text, pattern;
  rope_init_sized(&text, n);
  rope_init_sized(&pattern, m);
  for (uint64_t i = 0; i < n; ++i) text.data[i] = rope->data[n - 1 - i];
  for (uint64_t i = 0; i < m; ++i) pattern.data[i] = str[m - 1 - i];
  const char *p = strstr(text.data, pattern.data);
  // Turns the reversed position back: the last "ab" in "abcab" is the "ba" at 0 of "bacba", and 5
  // - 0 - 2 = 3. An empty pattern gives the text's length.
  int64_t result = p ? (int64_t)(n - (uint64_t)(p - text.data) - m) : -1;
  rope_finalise(&text);
  rope_finalise(&pattern);
  return result;
}

bool rope_contains_str(const rope_t *rope, const char *str) {
  return find_bytes(rope, str, strlen(str)) >= 0;
}

bool rope_has_nul(const rope_t *rope) { return memchr(rope->data, 0, rope->length) != nullptr; }

rope_t *rope_substring(const rope_t *rope, uint64_t start, uint64_t n) {
  rope_t *result = rope_create_sized(0);
  // A start equal to the length is refused even for n = 0. After a failure the caller still gets
  // an empty rope, which it must release.
  if (start >= rope->length) {
    RS_FAIL("Index is too large.");
    return result;
  }
  // Written as a subtraction, which cannot wrap since start is below the length; start + n could.
  if (n > rope->length - start) {
    RS_FAIL("Length too long.");
    return result;
  }
  for (uint64_t i = 0; i < n; ++i) rope_append_char(result, rope->data[start + i]);
  return result;
}

// ---- changing length and content -------------------------------------------

void rope_reserve(rope_t *rope, uint64_t n) { mem_realloc(&rope->data, n); }

void rope_set_length(rope_t *rope, uint64_t n) {
  // Nothing is done for an equal length, which relies on the terminator being in place already.
  if (n == rope->length) return;
  rope_reserve(rope, n + 1);
  rope->length = n;
  // When the rope grows, the bytes between the old and the new length are not set here; the
  // callers write them.
  rope->data[n] = 0;
}

void rope_truncate(rope_t *rope, uint64_t n) {
  if (n < rope->length) rope_set_length(rope, n);
}

void rope_extend(rope_t *rope, uint64_t n) { rope_set_length(rope, rope->length + n); }

bool rope_try_extend(rope_t *rope, uint64_t n) {
  if (n == 0) return true;
  uint64_t len = rope->length + n;
  // The length changes only after the larger block has been obtained, so after a failure it still
  // has its old value.
  if (!mem_realloc_try(&rope->data, len + 1)) return false;
  rope->length = len;
  rope->data[len] = 0;
  return true;
}

void rope_clear(rope_t *rope) { rope_set_length(rope, 0); }

// Needed after foreign code has written a C string through rope_str. The terminator behind the
// content bounds the scan if that string fills the rope completely.
void rope_sync_length(rope_t *rope) { rope_set_length(rope, text_length(rope)); }

void rope_set_bytes(rope_t *rope, const void *bytes, uint64_t n) {
  const char *src = static_cast<const char *>(bytes);
  // With "abcdef", a source at offset 2 and n = 3, "cde" is moved to the front and the length then
  // cut to 3. The source range must lie within the content.
  if (n && src >= rope->data && src <= rope->data + rope->length) {
    // A part of this rope: move it to the front before the block is resized.
    memmove(rope->data, src, n);
    rope_set_length(rope, n);
    return;
  }
  rope_set_length(rope, n);
  if (n) memcpy(rope->data, bytes, n);
}

void rope_copy(rope_t *rope, const rope_t *other) {
  if (rope == other) return;
  rope_set_bytes(rope, other->data, other->length);
}

void rope_set_str(rope_t *rope, const char *str) { rope_set_bytes(rope, str, strlen(str)); }

void rope_set_char(rope_t *rope, int c) {
  char b = (char)c;
  rope_set_bytes(rope, &b, 1);
}

void rope_append_bytes(rope_t *rope, const void *bytes, uint64_t n) {
  if (n == 0) return;
  uint64_t old = rope->length;
  // The source may lie inside this rope's own data block, which moves.
  const char *src = static_cast<const char *>(bytes);
  // The offset is noted before the resize and the source address formed anew from it. Appending
  // "ab" to itself grows the rope to 4 and copies 2 bytes from offset 0 to offset 2, giving
  // "abab".
  bool inside = src >= rope->data && src <= rope->data + old;
  uint64_t at = inside ? (uint64_t)(src - rope->data) : 0;
  rope_set_length(rope, old + n);
  memmove(rope->data + old, inside ? rope->data + at : src, n);
}

void rope_append_rope(rope_t *rope, const rope_t *other) {
  rope_append_bytes(rope, other->data, other->length);
}

void rope_append_str(rope_t *rope, const char *str) { rope_append_bytes(rope, str, strlen(str)); }

void rope_append_char(rope_t *rope, int c) {
  // A zero is appended as a content byte like any other and counts in the length, though
  // strlen-based functions will stop at it.
  char b = (char)c;
  rope_append_bytes(rope, &b, 1);
}

void rope_prepend_bytes(rope_t *rope, const void *bytes, uint64_t n) {
  if (n == 0) return;
  rope_t copy;  // the bytes may be part of this rope
  rope_init_bytes(&copy, bytes, n);
  uint64_t old = rope->length;
  rope_set_length(rope, old + n);
  // The old content moves up by n before the front is overwritten. The ranges overlap when n is
  // smaller than the old length, hence memmove.
  memmove(rope->data + n, rope->data, old);
  memcpy(rope->data, copy.data, n);
  rope_finalise(&copy);
}

void rope_prepend_rope(rope_t *rope, const rope_t *other) {
  rope_prepend_bytes(rope, other->data, other->length);
}

void rope_prepend_str(rope_t *rope, const char *str) { rope_prepend_bytes(rope, str, strlen(str)); }

void rope_prepend_char(rope_t *rope, int c) {
  char b = (char)c;
  rope_prepend_bytes(rope, &b, 1);
}

void rope_insert_str(rope_t *rope, uint64_t offset, const char *str) {
  // An offset equal to the length is legal and appends.
  if (offset > rope->length) {
    RS_FAIL("Offset is bigger than rope's length.");
    return;
  }
  uint64_t n = strlen(str);
  if (n == 0) return;
  rope_t copy;
  // Copied because str may point into this rope, whose block is about to be resized and shifted.
  rope_init_bytes(&copy, str, n);
  uint64_t old = rope->length;
  rope_set_length(rope, old + n);
  // Opens the gap from the offset on: "bc" into "ad" at 1 moves the "d" from 1 to 3 and then fills
  // 1 and 2, giving "abcd".
  memmove(rope->data + offset + n, rope->data + offset, old - offset);
  memcpy(rope->data + offset, copy.data, n);
  rope_finalise(&copy);
}

void rope_insert_zeros(rope_t *rope, uint64_t offset, uint64_t n) {
  if (offset > rope->length) {
    RS_FAIL("Out of bounds.");
    return;
  }
  if (n == 0) return;
  uint64_t old = rope->length;
  rope_extend(rope, n);
  memmove(rope->data + offset + n, rope->data + offset, old - offset);
  // The zeros are content: the length includes them, but a later rope_sync_length would cut the
  // rope at the first one.
  memset(rope->data + offset, 0, n);
}

void rope_delete_range(rope_t *rope, uint64_t offset, uint64_t n) {
  // The second test subtracts from the length, so that a huge n cannot wrap round and pass.
  if (offset > rope->length || n > rope->length - offset) {
    RS_FAIL("Out of bounds.");
    return;
  }
  if (n == 0) return;
  // The tail must close the gap before the length shrinks, or its end would be lost. Deleting 2
  // bytes at 1 from "abcdef" moves the 3 bytes "def" to 1 and leaves "adef".
  memmove(rope->data + offset, rope->data + offset + n, rope->length - offset - n);
  rope_set_length(rope, rope->length - n);
}

void rope_delete_head(rope_t *rope, uint64_t n) {
  if (n > rope->length) {
    RS_FAIL("Not enough bytes.");
    return;
  }
  rope_delete_range(rope, 0, n);
}

// Overwrites within the present length and refuses anything beyond it; rope_put_bytes_at is the
// variant that grows the rope.
void rope_write_bytes_at(rope_t *rope, uint64_t offset, const void *bytes, uint64_t n) {
  if (offset > rope->length || n > rope->length - offset) {
    RS_FAIL("Out of bounds.");
    return;
  }
  if (n) memmove(rope->data + offset, bytes, n);
}

void rope_put_bytes_at(rope_t *rope, uint64_t offset, const void *bytes, uint64_t n) {
  if (offset + n > rope->length) {
    const char *src = static_cast<const char *>(bytes);
    // A copy is needed just for a source inside the rope while it grows, as the block may move.
    // Without growth the memmove below copes with overlap.
    if (src >= rope->data && src <= rope->data + rope->length) {
      rope_t copy;
      rope_init_bytes(&copy, bytes, n);
      rope_set_length(rope, offset + n);
      memcpy(rope->data + offset, copy.data, n);
      rope_finalise(&copy);
      return;
    }
    rope_set_length(rope, offset + n);
  }
  if (n) memmove(rope->data + offset, bytes, n);
}

// The length stays, so the rope is not empty afterwards but holds that many zero bytes.
void rope_zero(rope_t *rope) { memset(rope->data, 0, rope->length); }

void rope_strip_trailing_char(rope_t *rope, int c) {
  uint64_t n = rope->length;
  while (n > 0 && rope->data[n - 1] == (char)c) --n;
  // The characters are counted first and cut off in one step, which saves a resize for each.
  rope_truncate(rope, n);
}

void rope_strip_leading_blanks(rope_t *rope) {
  uint64_t n = 0;
  while (n < rope->length && rs_char_is_blank(rope->data[n])) ++n;
  if (n) rope_delete_range(rope, 0, n);
}

void rope_remove_char(rope_t *rope, int c) {
  char *w = rope->data;
  bool removed = false;
  // Compacts in place: the write position never passes the read position. The loop covers the text
  // up to the first NUL.
  for (const char *r = rope->data; *r; ++r) {
    if (*r == (char)c) {
      removed = true;
    } else {
      *w++ = *r;
    }
  }
  // Without a removal the rope is left untouched, length included.
  if (!removed) return;
  *w = 0;
  // The shortened text has its new terminator, from which the length is derived.
  rope_sync_length(rope);
}

bool rope_replace_first(rope_t *rope, const char *pattern, const char *replacement) {
  uint64_t plen = strlen(pattern);
  int64_t at = find_bytes(rope, pattern, plen);
  if (at < 0) return false;
  rope_t result;
  // Built in a separate rope, because the replacement may differ in length and may point into this
  // one. For "a.b" with "." replaced by "--" the pieces are "a", "--" and "b". An empty pattern
  // matches at 0, so the replacement goes to the front.
  rope_init_bytes(&result, rope->data, (uint64_t)at);
  rope_append_str(&result, replacement);
  rope_append_bytes(&result, rope->data + at + plen, rope->length - (uint64_t)at - plen);
  rope_copy(rope, &result);
  rope_finalise(&result);
  return true;
}

// ---- formatting ------------------------------------------------------------

int rope_vprintf_at(rope_t *rope, uint64_t offset, const char *format, va_list args) {
  if (offset > rope->length) {
    RS_FAIL("Out of bounds.");
    return 0;
  }
  // The room from the offset to the end includes the terminator's byte. Longer output is cut, but
  // the count returned is what the full output would need.
  return vsnprintf(rope->data + offset, rope->length - offset + 1, format, args);
}

int rope_vprintf_at_checked(rope_t *rope, uint64_t offset, const char *format, va_list args) {
  int count = rope_vprintf_at(rope, offset, format, args);
  // Holds only if the rope was sized beforehand so that the output ends exactly at its length, as
  // rope_printf_prepare does.
  RS_ASSERT(count >= 0 && offset + (uint64_t)count == rope->length, "Incorrect length.");
  return count;
}

void rope_printf_prepare(rope_t **rope, uint64_t offset, const char *format, va_list args) {
  va_list measure;
  // A va_list can be walked once, so measuring and writing each work on a copy and the caller's
  // own list stays unused.
  va_copy(measure, args);
  int count = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (count < 0) {
    RS_FAIL("Failed to get string length.");
    count = 0;
  }
  if (*rope) {
    // Resized before the formatting, so the arguments must not point into this rope. Appending 17
    // with "%d" to "ab" measures 2, sets the length to 4 and writes at offset 2.
    rope_set_length(*rope, offset + (uint64_t)count);
  } else {
    *rope = rope_create_sized(offset + (uint64_t)count);
  }
  va_list place;
  va_copy(place, args);
  rope_vprintf_at_checked(*rope, offset, format, place);
  va_end(place);
}

void rope_append_vprintf(rope_t *rope, const char *format, va_list args) {
  // The address is that of the local parameter; as it is not null, the existing rope is resized,
  // not replaced.
  rope_printf_prepare(&rope, rope->length, format, args);
}

void rope_append_printf(rope_t *rope, const char *format, ...) {
  va_list args;
  va_start(args, format);
  rope_append_vprintf(rope, format, args);
  va_end(args);
}

void rope_set_printf(rope_t *rope, const char *format, ...) {
  va_list args;
  va_start(args, format);
  rope_printf_prepare(&rope, 0, format, args);
  va_end(args);
  // A "%c" with 0 puts a NUL into the output; the rope is then cut there. The appending functions
  // keep such bytes.
  rope_sync_length(rope);
}

void rope_describe(const void *object, char *text, size_t size) {
  const rope_t *rope = static_cast<const rope_t *>(object);
  char line[80];
  size_t k = 0;
  line[k++] = ' ';
  line[k++] = ' ';
  line[k++] = ' ';
  line[k++] = '"';
  // At most 65 content bytes are looked at; with 4 characters in front, 3 behind and the
  // terminator that makes 73, which fits the 80 of line.
  uint64_t n = rope->length < 65 ? rope->length : 65;
  for (uint64_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(rope->data[i]);
    // Unprintable bytes are dropped without a substitute, so the text shown can be shorter than
    // the content.
    if (c >= 32 && c <= 126) line[k++] = (char)c;
  }
  line[k++] = '"';
  line[k++] = '.';
  line[k++] = '\n';
  line[k] = 0;
  // The line is added behind the text already in the buffer. If no terminator is found within size
  // there is no room and nothing is written; otherwise snprintf cuts the line to what is left.
  size_t used = strnlen(text, size);
  if (used < size) snprintf(text + used, size - used, "%s", line);
}
