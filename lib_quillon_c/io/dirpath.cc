// dirpath: absolute part plus length-prefixed relative names; roots and
// separators are the platform's (dirpath_posix.cc, platforms/win).
#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/io/dirpath_platform.h"

#include <string.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

const unsigned char *rel_bytes(const dirpath_t *dp) { return rope_data(dp->relative); }

// Records are packed without alignment, so the length is copied out instead of being read through
// a uint64_t pointer. It is in the machine's own byte order, for use in memory only.
uint64_t read_len(const unsigned char *p) {
  uint64_t n;
  memcpy(&n, p, sizeof n);
  return n;
}

// Offset of record i (0-based) within the relative rope.
uint64_t record_offset(const dirpath_t *dp, uint64_t i) {
  // Records have no index, so each lookup walks from the start. With "usr" and "lib", record 1
  // starts at 8 + 3 = 11. i may equal depth, which gives the end of the rope; a larger i would
  // read past it.
  uint64_t off = 0;
  for (uint64_t k = 0; k < i; k++) off += sizeof(uint64_t) + read_len(rel_bytes(dp) + off);
  return off;
}

// texts: empty, NUL, "." and "..".
const char *check_name(const char *name, uint64_t len, bool directory,
                       const char *const texts[4]) {
  // Returns null for a good name, else the reason. Empty is settled first, so the later tests have
  // at least one byte.
  if (len == 0) return texts[0];
  const char *separator = dirpath_platform_separator_in(name, len, directory);
  if (separator != nullptr) return separator;
  if (memchr(name, 0, len) != nullptr) return texts[1];
  // "." and ".." would make the depth differ from the real nesting of directories. Only these
  // exact names are refused: "..." passes.
  if (len == 1 && name[0] == '.') return texts[2];
  if (len == 2 && name[0] == '.' && name[1] == '.') return texts[3];
  return nullptr;
}

// Each name is followed by a separator, the last one too, so a file name can be added directly.
// Depth 0 adds nothing.
void append_names(const dirpath_t *dp, rope_t *rope) {
  uint64_t off = 0;
  for (uint64_t i = 0; i < dp->depth; i++) {
    uint64_t n = read_len(rel_bytes(dp) + off);
    rope_append_bytes(rope, rel_bytes(dp) + off + sizeof(uint64_t), n);
    rope_append_char(rope, dirpath_platform_separator());
    off += sizeof(uint64_t) + n;
  }
}

// The path's bytes with each separator written as the platform writes it.
void append_path(rope_t *rope, const char *path, uint64_t len) {
  // One character is written for each one read, so the length does not change.
  for (uint64_t i = 0; i < len; i++)
    rope_append_char(rope, dirpath_platform_is_separator(path[i]) ? dirpath_platform_separator()
                                                                   : path[i]);
}

void require_empty(const rope_t *rope, const char *text) {
  // The builders append, so text left in the rope would end up in front of the path.
  if (!rope_is_empty(rope)) RS_FAIL("%s", text);
}

}  // namespace

// The rule for the relative rope is that exactly depth records, each an 8-byte length and its
// name, fill it without a gap or rest. The other functions read records without bounds tests of
// their own and rely on this check having run.
void dirpath_check(const dirpath_t *dp) {
  if (dp == nullptr) {
    RS_FAIL("Pointer is NULL!");
    return;
  }
  if (dp->magic1 != DIRPATH_MAGIC1) RS_FAIL("Bad magic1.");
  if (dp->magic2 != DIRPATH_MAGIC2) RS_FAIL("Bad magic2.");
  if (dp->depth > DIRPATH_MAX_DEPTH) {
    RS_FAIL("Relative path is too deep.");
    return;
  }
  uint64_t total = rope_length(dp->relative), off = 0;
  for (uint64_t i = 0; i < dp->depth; i++) {
    if (off > total) RS_FAIL("Relpath ptr too low.");
    // Tested before read_len, which would otherwise read beyond the rope.
    if (total - off < sizeof(uint64_t)) {
      RS_FAIL("Relpath ptr too high.");
      return;
    }
    uint64_t n = read_len(rel_bytes(dp) + off);
    // Written as a subtraction because a damaged n could make off + 8 + n wrap: n = 2^64 - 4 would
    // give off + 4 and seem to fit. The test above keeps the right side from wrapping.
    if (n > total - off - sizeof(uint64_t)) {
      RS_FAIL("Relpath ptr too high.");
      return;
    }
    off += sizeof(uint64_t) + n;
  }
  // Bytes are left over after the last record, so depth and rope disagree.
  if (off != total) RS_FAIL("Relpath ptr (post).");
}

dirpath_t *dirpath_new(void) {
  dirpath_t *dp = static_cast<dirpath_t *>(mem_alloc(sizeof(dirpath_t)));
  dp->magic1 = DIRPATH_MAGIC1;
  dp->absolute = rope_create_str("");
  dp->depth = 0;
  dp->relative = rope_create_str("");
  dp->magic2 = DIRPATH_MAGIC2;
  return dp;
}

void dirpath_free(dirpath_t *dp) {
  dirpath_check(dp);
  dp->magic1 = dp->magic2 = 0;
  // Both ropes belong to the object and go with it, so pointers from dirpath_component and
  // dirpath_absolute end here.
  rope_destroy(dp->absolute);
  rope_destroy(dp->relative);
  mem_free(dp);
}

void dirpath_set_absolute(dirpath_t *dp, const char *path, uint64_t len) {
  dirpath_check(dp);
  // Checked before the old part is cleared, so a refused path changes nothing. The relative names
  // stay as they are in either case.
  if (dirpath_validate(path, len) != nullptr) {
    RS_FAIL("Illegal absolute path.");
    return;
  }
  // path must not point into this same rope, since it is emptied before the copy.
  rope_clear(dp->absolute);
  append_path(dp->absolute, path, len);
}

void dirpath_push(dirpath_t *dp, const char *name, uint64_t len) {
  dirpath_check(dp);
  // Length, name and depth belong together: dirpath_check fails between these steps. Pushing "usr"
  // adds 8 + 3 = 11 bytes. The name is not judged here; dirpath_full does that when it builds the
  // path.
  rope_append_bytes(dp->relative, &len, sizeof len);
  rope_append_bytes(dp->relative, name, len);
  dp->depth++;
}

void dirpath_pop(dirpath_t *dp) {
  dirpath_check(dp);
  if (dp->depth == 0) {
    RS_FAIL("Zero length path.");
    return;
  }
  // Start of the last record, which is also the length of everything before it. With "usr" and
  // "lib" this is 11, and cutting there leaves "usr" alone.
  uint64_t off = record_offset(dp, dp->depth - 1);
  if (off == 0) {
    rope_clear(dp->relative);
  } else {
    rope_truncate(dp->relative, off);
  }
  dp->depth--;
}

void dirpath_clear(dirpath_t *dp) {
  dirpath_check(dp);
  rope_clear(dp->relative);
  dp->depth = 0;
}

uint64_t dirpath_depth(const dirpath_t *dp) {
  dirpath_check(dp);
  return dp->depth;
}

void dirpath_component(const dirpath_t *dp, uint64_t i, const char **name, uint64_t *len) {
  dirpath_check(dp);
  // Components count from 1, records from 0, hence the i - 1 below.
  if (i < 1 || i > dp->depth) {
    RS_FAIL("Index is out of range.");
    *name = nullptr;
    *len = 0;
    return;
  }
  // The name handed out points into the relative rope and ends by its length, not by a terminator,
  // since the next record may follow at once. It must not be used after a push, pop or clear.
  uint64_t off = record_offset(dp, i - 1);
  *len = read_len(rel_bytes(dp) + off);
  *name = reinterpret_cast<const char *>(rel_bytes(dp) + off + sizeof(uint64_t));
}

void dirpath_absolute(const dirpath_t *dp, const char **part, uint64_t *len) {
  dirpath_check(dp);
  *part = rope_str(dp->absolute);
  *len = rope_length(dp->absolute);
}

uint64_t dirpath_absolute_depth(const dirpath_t *dp) {
  dirpath_check(dp);
  const char *path = rope_str(dp->absolute);
  uint64_t len = rope_length(dp->absolute), depth = 0;
  // Counting starts behind the root, so the root's own separator does not count: with a root of 1
  // byte, "/usr/lib/" has depth 2.
  for (uint64_t i = dirpath_platform_root_length(path, len); i < len; i++)
    if (dirpath_platform_is_separator(path[i])) depth++;
  return depth;
}

void dirpath_full(const dirpath_t *dp, rope_t *rope) {
  dirpath_check(dp);
  require_empty(rope, "Argument rope is non-empty.");
  // Parts are judged again here because dirpath_push accepts a name unseen.
  if (dirpath_validate(rope_str(dp->absolute), rope_length(dp->absolute)) != nullptr)
    RS_FAIL("Bad absolute path.");
  // Each call checks the whole object and walks from the first record, so the work grows faster
  // than the depth; DIRPATH_MAX_DEPTH bounds it.
  for (uint64_t i = 1; i <= dp->depth; i++) {
    const char *name;
    uint64_t len;
    dirpath_component(dp, i, &name, &len);
    if (dirpath_check_dirname(name, len) != nullptr) RS_FAIL("Bad relative path.");
  }
  rope_append_rope(rope, dp->absolute);
  append_names(dp, rope);
  if (rope_is_empty(rope)) RS_FAIL("Absolute path is empty.");
}

void dirpath_file(const dirpath_t *dp, const char *name, uint64_t len, rope_t *rope) {
  if (dirpath_check_filename(name, len) != nullptr) RS_FAIL("Bad block arg.");
  dirpath_full(dp, rope);
  // Needs no separator in between, because the directory text already ends with one.
  rope_append_bytes(rope, name, len);
}

void dirpath_full_no_slash(const dirpath_t *dp, rope_t *rope) {
  dirpath_full(dp, rope);
  uint64_t n = rope_length(rope);
  if (n == 0 || !dirpath_platform_is_separator(rope_str(rope)[n - 1])) {
    RS_FAIL("Expecting a trailing slash.");
    return;
  }
  // A bare root keeps its separator: "/." or "C:\.".
  if (n == dirpath_platform_root_length(rope_str(rope), n)) {
    rope_append_char(rope, '.');
  } else {
    rope_truncate(rope, n - 1);
  }
}

// Text for display rather than for opening files: the parts are not validated. "#" and a separator
// stand for an absolute part that is unset or not wanted, as in "#/usr/lib/".
void dirpath_text(const dirpath_t *dp, bool with_absolute, rope_t *rope) {
  dirpath_check(dp);
  require_empty(rope, "Argument rope is non-empty.");
  if (with_absolute && !rope_is_empty(dp->absolute)) {
    rope_append_rope(rope, dp->absolute);
  } else {
    rope_append_char(rope, '#');
    rope_append_char(rope, dirpath_platform_separator());
  }
  append_names(dp, rope);
}

// The names alone, as in "usr/lib/"; an object of depth 0 gives an empty text.
void dirpath_relative_text(const dirpath_t *dp, rope_t *rope) {
  dirpath_check(dp);
  require_empty(rope, "Argument rope is non-empty.");
  append_names(dp, rope);
}

bool dirpath_is_prefix(const char *a, uint64_t alen, const char *b, uint64_t blen) {
  if (dirpath_validate(a, alen) != nullptr) RS_FAIL("Arg1.");
  if (dirpath_validate(b, blen) != nullptr) RS_FAIL("Arg2.");
  if (alen == 0) RS_FAIL("Arg1.0");
  if (blen == 0) RS_FAIL("Arg2.0");
  // The length test must come first, or memcmp could read past b. Bytes are compared as they
  // stand, so case and the form of separators count. Equal paths are prefixes of each other.
  return blen >= alen && memcmp(a, b, alen) == 0;
}

const char *dirpath_of_directory(const char *path, uint64_t len, rope_t *rope) {
  require_empty(rope, "Rope.");
  // Directory part: up to and including the last separator; last name after it.
  uint64_t cut = len;
  while (cut > 0 && !dirpath_platform_is_separator(path[cut - 1])) cut--;
  // "/usr/lib" is cut at 5 into "/usr/" and "lib". A path that ends in a separator leaves an empty
  // last name, which the next check refuses.
  const char *reason = dirpath_validate(path, cut);
  if (reason == nullptr) reason = dirpath_check_dirname(path + cut, len - cut);
  // Nothing has been appended yet, so a refused path leaves the rope as it was.
  if (reason != nullptr) return reason;
  append_path(rope, path, len);
  rope_append_char(rope, dirpath_platform_separator());
  return nullptr;
}

const char *dirpath_check_filename(const char *name, uint64_t len) {
  static const char *const texts[4] = {"Filename is empty.", "Filename contains a nul.",
                                       "Filename is \".\".", "Filename is \"..\"."};
  // The flag tells the platform whether a file or a directory is named, so its separator test can
  // differ. The result is a static text here, or the platform's own for a separator.
  return check_name(name, len, false, texts);
}

const char *dirpath_check_dirname(const char *name, uint64_t len) {
  static const char *const texts[4] = {"Directory name is empty.", "Directory name contains a nul.",
                                       "Directory name is \".\".", "Directory name is \"..\"."};
  return check_name(name, len, true, texts);
}
