// rs_file_path: file path objects (see rs_file_path.h).
#include "lib_quillon_c/text/rs_file_path.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/dirpath_platform.h"

namespace {

// Size of the scratch buffer handed to getcwd, terminating NUL included, so a longer directory
// name makes the read fail instead of being cut.
enum { CWD_LIMIT = 32768 };

// A non-NULL heap pointer alone decides where the text lives. The result goes stale as soon as
// rs_file_path_reserve moves the text, so fetch it again after anything that may grow the path.
char *text_of(rs_file_path_t *p) { return p->heap ? p->heap : p->buffer; }
const char *text_of(const rs_file_path_t *p) { return p->heap ? p->heap : p->buffer; }

// Medium strength skips the strlen comparison, so the check costs the same however long the path
// is.
void check(const rs_file_path_t *p) { rs_file_path_check(p, CHECK_MEDIUM); }

// Rounds up to a multiple of 512: 1024 stays 1024, 1025 becomes 1536. The sum is formed in 64 bits
// so that adding 511 cannot wrap.
uint32_t rounded(uint32_t n) {
  return (uint32_t)(((uint64_t)n + FILE_PATH_GROWTH - 1) / FILE_PATH_GROWTH * FILE_PATH_GROWTH);
}

// The appending functions all end up here. n excludes the NUL, which is written after the copied
// bytes; n of 0 leaves the path untouched.
void append_bytes(rs_file_path_t *p, const char *text, size_t n) {
  if (n == 0) return;
  if (n > UINT32_MAX) {
    RS_FAIL("Integer overflow");
    return;
  }
  rs_file_path_reserve(p, (uint32_t)n);
  // Fetched only after the reserve, which may have moved the text from the buffer to the heap.
  char *t = text_of(p);
  // The reserve can return without growing the storage, so the room is tested again. The sum must
  // stay below the capacity to leave a byte for the NUL: with 1000 characters in the buffer, 23
  // more fit and 24 need the heap.
  if (p->length + n >= (p->heap ? p->allocated : (uint32_t)FILE_PATH_STATIC_SIZE)) return;
  memmove(t + p->length, text, n);
  p->length += (uint32_t)n;
  t[p->length] = 0;
}

// Removes n characters at position at.
void remove_chars(rs_file_path_t *p, uint32_t at, uint32_t n) {
  // Comparing n with length - at, after at is known to be in range, avoids the wrap that at + n
  // could have.
  if (at > p->length || n > p->length - at) {
    RS_FAIL("Attempt to remove chars not in string.");
    return;
  }
  char *t = text_of(p);
  // The extra 1 carries the NUL along. Removing 1 character at 2 from "a//b" moves two bytes, 'b'
  // and the NUL.
  memmove(t + at, t + at + n, p->length - at - n + 1);
  p->length -= n;
}

bool read_cwd(char *buffer) {
  if (getcwd(buffer, CWD_LIMIT)) return true;
  RS_FAIL("Current working directory too long for rs_file_path");
  return false;
}

}  // namespace

// Reports problems and repairs nothing. A NULL pointer or a wrong magic ends the check early,
// because the other fields mean nothing then.
void rs_file_path_check(const rs_file_path_t *p, uint32_t strength) {
  if (!p) {
    RS_FAIL("File path is NULL");
    return;
  }
  if (p->magic1 != FILE_PATH_MAGIC1 || p->magic2 != FILE_PATH_MAGIC2) {
    RS_FAIL("File path magic number mismatch.");
    return;
  }
  // The two storage states: on the heap, allocated is a multiple of 512 and at least 512; in the
  // buffer, it is 0.
  if (p->heap) {
    if (p->allocated < FILE_PATH_GROWTH) RS_FAIL("File path dynamic, but allocated chars too small.");
    if (p->allocated % FILE_PATH_GROWTH) RS_FAIL("File path dynamic, but allocated chars not multiple of growth.");
  } else if (p->allocated != 0) {
    RS_FAIL("File path static, but dynamic count is not zero.");
  }
  // Walks the whole text, so it is done only for CHECK_DEEP.
  if (strength == CHECK_DEEP && strlen(text_of(p)) != p->length) {
    RS_FAIL("File path stored length disagrees with reality.");
  }
}

// Reads none of the old contents, so it works on raw memory. A path already in use must be
// finalised first, or its heap text is lost.
void rs_file_path_init(rs_file_path_t *p, const char *text) {
  if (!p) {
    RS_FAIL("File path is NULL.");
    return;
  }
  p->magic1 = FILE_PATH_MAGIC1;
  p->length = 0;
  p->buffer[0] = 0;
  p->heap = nullptr;
  p->allocated = 0;
  p->magic2 = FILE_PATH_MAGIC2;
  // Must come last: append_bytes goes through rs_file_path_reserve, which checks the magics and
  // fields set above.
  if (text) append_bytes(p, text, strlen(text));
}

rs_file_path_t *rs_file_path_create(const char *text) {
  rs_file_path_t *p = static_cast<rs_file_path_t *>(mem_alloc(sizeof(rs_file_path_t)));
  rs_file_path_init(p, text);
  return p;
}

// Releases the text but not the record, so it also suits paths on the stack. The freed magics make
// any later check of the record fail.
void rs_file_path_finalise(rs_file_path_t *p) {
  check(p);
  mem_free(p->heap);
  p->heap = nullptr;
  p->allocated = 0;
  p->length = 0;
  p->magic1 = FILE_PATH_MAGIC1_FREED;
  p->magic2 = FILE_PATH_MAGIC2_FREED;
}

void rs_file_path_destroy(rs_file_path_t *p) {
  rs_file_path_finalise(p);
  mem_free(p);
}

// Gives up any heap text and starts again in the buffer. text must not be this path's own text,
// which is gone before it would be read.
void rs_file_path_set(rs_file_path_t *p, const char *text) {
  rs_file_path_finalise(p);
  rs_file_path_init(p, text);
}

// Keeps a heap block for reuse, unlike rs_file_path_set.
void rs_file_path_clear(rs_file_path_t *p) {
  check(p);
  p->length = 0;
  text_of(p)[0] = 0;
}

const char *rs_file_path_text(const rs_file_path_t *p) { return text_of(p); }

const char *rs_file_path_str(const rs_file_path_t *p) {
  check(p);
  return text_of(p);
}

uint32_t rs_file_path_length(const rs_file_path_t *p) {
  check(p);
  return p->length;
}

// The platform's roots: "/" here, a drive letter or a share on Windows,
// where a leading separator stands for the current drive's root.
bool rs_file_path_is_absolute(const rs_file_path_t *p) {
  check(p);
  return dirpath_platform_is_absolute(text_of(p), p->length);
}

bool rs_file_path_ends_with_slash(const rs_file_path_t *p) {
  check(p);
  return p->length > 0 && text_of(p)[p->length - 1] == '/';
}

// Counts every '/' of an absolute path: "/" gives 1, "/a/b" gives 2 and "/a/b/" gives 3. A
// relative path gives 0.
uint32_t rs_file_path_depth(const rs_file_path_t *p) {
  if (!rs_file_path_is_absolute(p)) return 0;
  uint32_t n = 0;
  for (const char *t = text_of(p); *t; ++t) n += *t == '/';
  return n;
}

// Compares text only, so "/a" and "/a/" differ. Unequal lengths settle it without reading the
// characters.
bool rs_file_path_equal(const rs_file_path_t *p, const rs_file_path_t *other) {
  check(p);
  check(other);
  return p == other || (p->length == other->length && strcmp(text_of(p), text_of(other)) == 0);
}

// Only the first and last characters have special rules; elsewhere any byte from 32 to 127 passes,
// '/' and spaces included.
bool rs_file_path_name_is_valid(const char *text) {
  if (!text) {
    RS_FAIL("NULL path supplied.");
    return false;
  }
  size_t n = strlen(text);
  if (n == 0 || text[0] == ' ' || text[0] == '-' || text[n - 1] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 128 up do not turn negative where char is signed.
    unsigned char c = (unsigned char)text[i];
    if (c < 32 || c >= 128) return false;
  }
  return true;
}

// Judges the path as one string: the rule on a leading '-' sees only its first character, so
// "/tmp/-x" passes.
bool rs_file_path_is_valid(const rs_file_path_t *p) { return rs_file_path_name_is_valid(rs_file_path_str(p)); }

// No text has such a prefix here; a NULL is reported but gets the same answer.
bool rs_file_path_unc_prefix(const char *text) {
  if (!text) RS_FAIL("NULL string supplied.");
  return false;
}

// Makes room for n characters beyond the current length, plus the NUL. The length and the text
// stay as they are.
void rs_file_path_reserve(rs_file_path_t *p, uint32_t n) {
  check(p);
  uint32_t length = p->length + n;
  // A wrapped sum is smaller than the old length. UINT32_MAX is refused too, because length + 1
  // below would become 0.
  if (length < p->length || length == UINT32_MAX) {
    RS_FAIL("Integer overflow");
    return;
  }
  if (!p->heap) {
    // 1023 characters and the NUL just fill the buffer; 1024 move to a heap block of 1536 bytes.
    if (length < FILE_PATH_STATIC_SIZE) return;
    uint32_t size = rounded(length + 1);
    char *heap = static_cast<char *>(mem_alloc(size));
    // Copies the NUL too, and must run before the buffer is zeroed. Setting p->heap afterwards is
    // what switches text_of over.
    memcpy(heap, p->buffer, p->length + 1);
    memset(p->buffer, 0, sizeof p->buffer);
    p->heap = heap;
    p->allocated = size;
  } else if (p->allocated < length + 1) {
    uint32_t size = rounded(length + 1);
    mem_realloc(&p->heap, size);
    p->allocated = size;
  }
}

// Adds no separator: "a" and "b" give "ab". NULL adds nothing.
void rs_file_path_append_raw(rs_file_path_t *p, const char *text) {
  check(p);
  if (text) append_bytes(p, text, strlen(text));
}

void rs_file_path_add_slash(rs_file_path_t *p) {
  check(p);
  // An empty path stays empty: there is no component to end.
  if (p->length > 0 && text_of(p)[p->length - 1] != '/') append_bytes(p, "/", 1);
}

// Adds a '/' only if neither side has one. "a" and "b" give "a/b", "a/" and "/b" keep both
// slashes, and an empty text turns "a" into "a/". text must not be NULL.
void rs_file_path_append(rs_file_path_t *p, const char *text) {
  check(p);
  if (p->length > 0 && text_of(p)[p->length - 1] != '/' && text[0] != '/') append_bytes(p, "/", 1);
  append_bytes(p, text, strlen(text));
}

void rs_file_path_append_dir(rs_file_path_t *p, const char *text) {
  rs_file_path_append(p, text);
  rs_file_path_add_slash(p);
}

// The separator is added before formatting, so it stays even if the piece turns out empty. Returns
// the length of the piece without that slash, or vsnprintf's negative result.
int rs_file_path_append_printf(rs_file_path_t *p, const char *format, ...) {
  check(p);
  rs_file_path_add_slash(p);
  va_list args, again;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    char *piece = static_cast<char *>(mem_alloc((size_t)n + 1));
    vsnprintf(piece, (size_t)n + 1, format, again);
    append_bytes(p, piece, (size_t)n);
    mem_free(piece);
  }
  va_end(again);
  return n;
}

// "/tmp", "a" and "txt" give "/tmp/a.txt", and so does ".txt". If all parts are empty, the path
// keeps its old text.
void rs_file_path_set_parts(rs_file_path_t *p, const char *directory, const char *name,
                            const char *extension) {
  check(p);
  if (!directory) directory = "";
  if (!name) name = "";
  if (!extension) extension = "";
  if (!*directory && !*name && !*extension) {
    RS_FAIL("All path components are NULL or empty strings. This is certainly wrong.");
    return;
  }
  // Runs before the parts are copied, so none of them may point into p's own text.
  rs_file_path_clear(p);
  append_bytes(p, directory, strlen(directory));
  if (*directory && directory[strlen(directory) - 1] != '/') append_bytes(p, "/", 1);
  append_bytes(p, name, strlen(name));
  if (*extension && extension[0] != '.') append_bytes(p, ".", 1);
  append_bytes(p, extension, strlen(extension));
}

void rs_file_path_to_slashes(rs_file_path_t *p) {
  check(p);
  for (char *t = text_of(p); *t; ++t) {
    if (*t == '\\') *t = '/';
  }
}

// Edits the text in place in one scan, without consulting the file system. The patterns need a '/'
// on both sides, so a leading "./" and a final "/.." stay.
void rs_file_path_normalise(rs_file_path_t *p) {
  rs_file_path_to_slashes(p);
  uint32_t i = 0;
  while (i < p->length) {
    const char *t = text_of(p);
    if (t[i] != '/') {
      ++i;
      continue;
    }
    // i stays put after a removal, so a run such as "///" shrinks to one slash.
    if (t[i + 1] == '/') {
      remove_chars(p, i + 1, 1);
      continue;
    }
    // Each look-ahead is reached only if the character before it matched, so the test stops at the
    // NUL.
    if (t[i + 1] == '.' && t[i + 2] == '/') {
      remove_chars(p, i + 1, 2);
      continue;
    }
    if (i > 0 && t[i + 1] == '.' && t[i + 2] == '.' && t[i + 3] == '/') {
      // Drop the component before this '/' together with "/../".
      uint32_t start = i;
      while (start > 0 && t[start - 1] != '/') --start;
      // In "/a/b/../c", i is 4 and start is 3: five characters go, leaving "/a/c".
      remove_chars(p, start, i + 4 - start);
      // Steps back to the slash before the gap, since the removal may have joined a new pair:
      // "/a/b/..//c" becomes "/a//c", and the next round drops the extra slash.
      i = start > 0 ? start - 1 : 0;
      continue;
    }
    ++i;
  }
  rs_file_path_check(p, CHECK_DEEP);
}

void rs_file_path_set_cwd(rs_file_path_t *p) {
  check(p);
  char *cwd = static_cast<char *>(mem_alloc(CWD_LIMIT));
  if (read_cwd(cwd)) {
    rs_file_path_clear(p);
    append_bytes(p, cwd, strlen(cwd));
    rs_file_path_add_slash(p);
  }
  mem_free(cwd);
}

void rs_file_path_make_absolute(rs_file_path_t *p) {
  if (!p) {
    RS_FAIL("NULL file path supplied.");
    return;
  }
  if (rs_file_path_is_absolute(p)) return;
  char *cwd = static_cast<char *>(mem_alloc(CWD_LIMIT + 1));
  if (read_cwd(cwd)) {
    size_t n = strlen(cwd);
    // The slash may overwrite the NUL, so from here on only n tells where cwd ends.
    if (n == 0 || cwd[n - 1] != '/') cwd[n++] = '/';
    uint32_t old = p->length;
    rs_file_path_reserve(p, (uint32_t)n);
    char *t = text_of(p);
    // Shifts the old text and its NUL up; the ranges can overlap. With "/home" and "a/b", n is 6
    // and the result is "/home/a/b".
    memmove(t + n, t, old + 1);
    memcpy(t, cwd, n);
    p->length = old + (uint32_t)n;
  }
  mem_free(cwd);
}

// The result includes the dot: "b.tar.gz" gives ".gz". With no dot, other ends up empty. The two
// paths must be different objects, because other is cleared first.
void rs_file_path_extension(const rs_file_path_t *p, rs_file_path_t *other) {
  check(p);
  rs_file_path_clear(other);
  const char *dot = strrchr(text_of(p), '.');
  if (dot) append_bytes(other, dot, strlen(dot));
}

// "/a/b" leaves "/a/" and yields "b"; "/a/b/" leaves "/a/" and yields "b/". destination must not
// be p itself, since it is cleared first.
void rs_file_path_split_last(rs_file_path_t *p, rs_file_path_t *destination) {
  check(p);
  rs_file_path_t scratch;
  rs_file_path_t *dst = destination;
  if (!dst) {
    rs_file_path_init(&scratch, nullptr);
    dst = &scratch;
  }
  rs_file_path_clear(dst);
  if (p->length > 0) {
    const char *t = text_of(p);
    // The last '/' before the final character; a final '/' stays with the
    // component.
    uint32_t start = 0;
    for (uint32_t i = p->length - 1; i > 0; --i) {
      if (t[i - 1] == '/') {
        start = i;
        break;
      }
    }
    // So "/a" moves out whole and leaves p empty, not "/".
    if (start == 1) start = 0;  // the only '/' is the first character
    // Must precede the truncation below, because t points into p's own text.
    append_bytes(dst, t + start, p->length - start);
    p->length = start;
    text_of(p)[start] = 0;
  }
  // Frees the heap text that a long dropped component may have needed.
  if (!destination) rs_file_path_finalise(&scratch);
}
