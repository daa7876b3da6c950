// pathname: split, join and merge of path names (see pathname.h).
#include "lib_quillon_c/text/pathname.h"

#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "lib_quillon_c/io/dirpath_platform.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

// Splits a path name into directory, name, extension and version, and builds the other path
// operations on that split. Most functions make a temporary split_t, pick or replace parts in it
// and write the result to the caller's rope; pnf_split does the actual cutting and pnf_join is its
// inverse. Work is purely textual: "." and ".." are not resolved and a directory is recognised by
// its closing '/'. The working directory is therefore delivered with that '/', ready to be merged
// with or put before a name.
bool rope_must_be_empty(const rope_t *rope) {
  if (rope_is_empty(rope)) return true;
  RS_FAIL("Argument rope is not empty.");
  return false;
}

// A split record on the stack.
struct split_t {
  pnf_t pnf;
  split_t() {
    rope_init_sized(&pnf.pnf_path, 0);
    rope_init_sized(&pnf.pnf_ident, 0);
    rope_init_sized(&pnf.pnf_exten, 0);
    rope_init_sized(&pnf.pnf_vers, 0);
  }
  // Delegates to the default constructor first, because pnf_split insists on four initialised,
  // empty ropes. The destructor releases them on every way out of the using function.
  split_t(const char *text, size_t length, uint8_t pnip) : split_t() {
    pnf_split(&pnf, text, length, pnip);
  }
  ~split_t() {
    rope_finalise(&pnf.pnf_path);
    rope_finalise(&pnf.pnf_ident);
    rope_finalise(&pnf.pnf_exten);
    rope_finalise(&pnf.pnf_vers);
  }
};

void append_file_name(const pnf_t &pnf, rope_t *rope) {
  rope_append_rope(rope, &pnf.pnf_ident);
  rope_append_rope(rope, &pnf.pnf_exten);
  rope_append_rope(rope, &pnf.pnf_vers);
}

void take_part(const char *text, size_t length, rope_t pnf_t::*part, rope_t *rope) {
  // Checked before the split, so a rope with content is left as it was.
  if (!rope_must_be_empty(rope)) return;
  split_t s(text, length, PNIP_DIR);
  rope_copy(rope, &(s.pnf.*part));
}

}  // namespace

pnf_t *pnf_new(void) {
  pnf_t *pnf = static_cast<pnf_t *>(mem_alloc(sizeof(pnf_t)));
  rope_init_sized(&pnf->pnf_path, 0);
  rope_init_sized(&pnf->pnf_ident, 0);
  rope_init_sized(&pnf->pnf_exten, 0);
  rope_init_sized(&pnf->pnf_vers, 0);
  return pnf;
}

void pnf_free(pnf_t *pnf) {
  // Each rope owns a data block apart from the record, so the four must go before the record does.
  rope_finalise(&pnf->pnf_path);
  rope_finalise(&pnf->pnf_ident);
  rope_finalise(&pnf->pnf_exten);
  rope_finalise(&pnf->pnf_vers);
  mem_free(pnf);
}

// Example: "/a/b.c;12" has its last '/' at index 2, so start is 3; the ';' at 6 gives version
// ";12" and end 6; the '.' at 4 gives extension ".c" and leaves the name "b".
void pnf_split(pnf_t *pnf, const char *text, size_t length, uint8_t pnip) {
  if (!rope_is_empty(&pnf->pnf_path)) RS_FAIL("pnf_path  is non-empty.");
  if (!rope_is_empty(&pnf->pnf_ident)) RS_FAIL("pnf_ident is non-empty.");
  if (!rope_is_empty(&pnf->pnf_exten)) RS_FAIL("pnf_exten is non-empty.");
  if (!rope_is_empty(&pnf->pnf_vers)) RS_FAIL("pnf_vers  is non-empty.");
  if (pnip != PNIP_DIR && pnip != PNIP_NONE) {
    RS_FAIL("pnip argument is not legal.");
    return;
  }
  // The part not yet assigned is text[start, end); each step below takes a piece from one of its
  // sides.
  size_t start = 0, end = length;
  if (pnip == PNIP_DIR) {
    for (size_t i = length; i > 0; --i) {
      if (text[i - 1] == '/') {
        start = i;
        break;
      }
    }
    // Without a '/' start is still 0 and the directory stays empty. With PNIP_NONE this step is
    // left out and a '/' is an ordinary character of the name or extension.
    rope_set_bytes(&pnf->pnf_path, text, start);
  }
  // Version: the last ';' when only digits follow it.
  for (size_t i = end; i > start; --i) {
    // Just the last ';' is considered: "a;1;x" has no version, since x is no digit. A ';' at the
    // very end has nothing after it that could fail the test and forms the version alone.
    if (text[i - 1] != ';') continue;
    bool digits = true;
    for (size_t k = i; k < end && digits; ++k) digits = rs_char_is_digit(text[k]);
    if (digits) {
      rope_set_bytes(&pnf->pnf_vers, text + i - 1, end - (i - 1));
      end = i - 1;
    }
    break;
  }
  // Searched after the version is cut off, which would otherwise end up in the extension. Without
  // a '.' name_end stays at end and the extension is empty; ".x" is all extension with an empty
  // name.
  size_t name_end = end;
  for (size_t i = end; i > start; --i) {
    if (text[i - 1] == '.') {
      name_end = i - 1;
      break;
    }
  }
  rope_set_bytes(&pnf->pnf_exten, text + name_end, end - name_end);
  rope_set_bytes(&pnf->pnf_ident, text + start, name_end - start);
}

void pnf_join(const pnf_t *pnf, rope_t *rope) {
  if (!rope_must_be_empty(rope)) return;
  rope_append_rope(rope, &pnf->pnf_path);
  append_file_name(*pnf, rope);
}

void pathname_directory(const char *text, size_t length, rope_t *rope) {
  take_part(text, length, &pnf_t::pnf_path, rope);
}
void pathname_ident(const char *text, size_t length, rope_t *rope) {
  take_part(text, length, &pnf_t::pnf_ident, rope);
}
void pathname_extension(const char *text, size_t length, rope_t *rope) {
  take_part(text, length, &pnf_t::pnf_exten, rope);
}
void pathname_version(const char *text, size_t length, rope_t *rope) {
  take_part(text, length, &pnf_t::pnf_vers, rope);
}

void pathname_file_name(const char *text, size_t length, rope_t *rope) {
  if (!rope_must_be_empty(rope)) return;
  split_t s(text, length, PNIP_DIR);
  append_file_name(s.pnf, rope);
}

bool pathname_has_file_name(const char *text) {
  if (!text) return false;
  split_t s(text, strlen(text), PNIP_DIR);
  // An extension or version alone is enough: "/a/.x" has a file name, "/a/" has none.
  return !rope_is_empty(&s.pnf.pnf_ident) || !rope_is_empty(&s.pnf.pnf_exten) ||
         !rope_is_empty(&s.pnf.pnf_vers);
}

void pathname_file_part(const char *text, size_t length, int pith, rope_t *rope) {
  if (!rope_is_empty(rope)) {
    RS_FAIL("Argument rope is non-empty.");
    return;
  }
  if (pith != PITH_FULL && pith != PITH_IDENT) {
    RS_FAIL("Bad pith kind.");
    return;
  }
  split_t s(text, length, PNIP_NONE);
  if (pith == PITH_FULL) append_file_name(s.pnf, rope);
  else rope_copy(rope, &s.pnf.pnf_ident);
}

size_t pathname_file_part_length(const char *text, size_t length, int pith) {
  rope_t part;
  rope_init_sized(&part, 0);
  // With a bad pith the part stays empty and the result is 0.
  pathname_file_part(text, length, pith, &part);
  size_t n = rope_length(&part);
  rope_finalise(&part);
  return n;
}

bool pathname_in_directory(const char *a, const char *b) {
  if (!a || !b) return false;
  // Only the directory parts count, so a folder must be given with its closing '/': "/a" has the
  // directory "/".
  split_t sa(a, strlen(a), PNIP_DIR), sb(b, strlen(b), PNIP_DIR);
  const rope_t &da = sa.pnf.pnf_path, &db = sb.pnf.pnf_path;
  if (rope_is_empty(&da) || rope_is_empty(&db)) return false;
  // A prefix test, with equal directories counted as inside. The closing '/' keeps whole names
  // apart: "/a/" contains "/a/b/c" but not "/ab/c".
  return rope_length(&db) >= rope_length(&da) &&
         memcmp(rope_str(&db), rope_str(&da), rope_length(&da)) == 0;
}

void pathname_merge(rope_t *rope, const char *text, size_t length) {
  // Both texts are copied into split records before the rope is cleared, so the text may point
  // into the rope itself.
  split_t base(rope_str(rope), rope_length(rope), PNIP_DIR), over(text, length, PNIP_DIR);
  rope_t pnf_t::*parts[] = {&pnf_t::pnf_path, &pnf_t::pnf_ident, &pnf_t::pnf_exten, &pnf_t::pnf_vers};
  for (auto part : parts) {
    // "/a/b.c" merged with "d" gives "/a/d.c". A directory in the text replaces the old one as a
    // whole and is not appended to it.
    if (!rope_is_empty(&(over.pnf.*part))) rope_copy(&(base.pnf.*part), &(over.pnf.*part));
  }
  // pnf_join accepts an empty rope only.
  rope_clear(rope);
  pnf_join(&base.pnf, rope);
}

void pathname_merge_str(rope_t *rope, const char *text) { pathname_merge(rope, text, strlen(text)); }

bool pathname_cwd(rope_t *rope) {
  if (!rope_must_be_empty(rope)) return false;
  for (size_t size = 2048;; size += 2048) {
    // A rope of length size has a block of size + 1 bytes, which is the room given to getcwd.
    // ERANGE means that the path did not fit and another 2048 bytes are tried; other errors end
    // the search with an empty rope.
    rope_set_length(rope, size);
    if (getcwd(rope_str(rope), size + 1)) break;
    if (errno != ERANGE) {
      rope_clear(rope);
      return false;
    }
  }
  // The length is still the buffer size; it has to shrink to the text getcwd wrote before the last
  // character can be looked at.
  rope_sync_length(rope);
  if (rope_is_empty(rope)) {
    RS_FAIL("Result path is of zero length.");
    return false;
  }
  // The root directory already ends in '/', so it is not doubled.
  if (rope_str(rope)[rope_length(rope) - 1] != '/') rope_append_char(rope, '/');
  return true;
}

bool pathname_make_absolute(rope_t *rope) {
  rope_t cwd;
  rope_init_sized(&cwd, 0);
  bool ok = pathname_cwd(&cwd);
  if (ok) {
    pathname_merge(&cwd, rope_str(rope), rope_length(rope));
    rope_copy(rope, &cwd);
  }
  rope_finalise(&cwd);
  return ok;
}

rope_t *pathname_absolute(const char *text) {
  rope_t *result = rope_create_sized(0);
  // The directory is put in front unchanged: "x/y" in "/w/" becomes "/w/x/y". When it cannot be
  // found, the result is the text as given. The caller owns the new rope.
  if (pathname_is_relative(text) && !pathname_cwd(result)) rope_clear(result);
  rope_append_str(result, text);
  return result;
}

// Relative to the working folder: no root of the platform's ("/" here, a
// drive letter or a share on Windows) and no leading separator (the current
// drive's root on Windows).
bool pathname_is_relative(const char *text) {
  return !dirpath_platform_is_absolute(text, strlen(text));
}

bool pathname_has_directory(const char *text) { return strchr(text, '/') != nullptr; }

char *pathname_temp_name(char *buffer) {
  if (!buffer) return nullptr;
  for (uint64_t n = 1;; ++n) {
    char name[32];
    // The longest 64-bit number has 20 digits, so the name with its terminator needs at most 29
    // bytes.
    snprintf(name, sizeof name, "tmpf%04" PRIu64 ".tmp", n);
    // "tmpf0001.tmp" has exactly 12 characters; from 10000 on the end is cut, as in
    // "tmpf10000.tm". The buffer must have room for PATHNAME_TEMP_SIZE bytes.
    memcpy(buffer, name, PATHNAME_TEMP_SIZE - 1);
    buffer[PATHNAME_TEMP_SIZE - 1] = 0;
    if (!file_is_readable(buffer)) return buffer;
  }
}
