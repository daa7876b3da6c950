// Process services shared by every platform: termination flags, child
// counts, file-name and argument helpers, path normalisation, millisecond pauses and the thin system-call
// wrappers.  The rest is the platform's (miscsys_posix.cc, platforms/win).
#include "lib_quillon_c/io/miscsys.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/miscsys_platform.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

// Keeps termination requests and the child count in one shared state object and builds small
// helpers on top of the platform's calls. The references here bind to the atomics inside
// ms_process_state, so the platform half, which binds to the same object, sees each change. A
// request stores its code and sets the soft or hard flag; long operations poll through
// ms_check_terminate, which turns a set flag into an error to pass up. The digest, extension,
// argument, path and pause helpers do not touch that state.
std::atomic<int> &g_soft = ms_process_state().soft;
std::atomic<int> &g_hard = ms_process_state().hard;
std::atomic<int> &g_code = ms_process_state().code;
std::atomic<uint64_t> &g_children = ms_process_state().children;

// Entries carry no dot and are compared without regard to case; the test goes by name alone and
// the file is not opened.
const char *const kCompressedExtensions[] = {
    "arj", "avi", "bz",  "bz2",  "bzip2", "cab", "dd",  "gif", "gz",  "hpk", "hqx", "jar",
    "jfif", "jpe", "jpeg", "jpg", "lha",  "lzh", "lzw", "m1v", "m3u", "mov", "mpa", "mp2",
    "mp3", "mpe", "mpeg", "mpg", "mpv2", "ogg", "pak", "pcx", "png", "qt",  "qti", "qt3",
    "ra",  "ram", "rar",  "rm",  "rpm",  "sea", "sit", "tgz", "war", "z",   "zip", "zoo",
};

}  // namespace

// Hashes its inputs in a fixed order: 8 random bytes, 8 of the time, clock_width of the clock and
// 8 of the process id, 32 in all when the width is 8. The width must not exceed 8, the size of
// clock_bytes.
uint64_t ms_seed_digest(uint64_t random, size_t clock_width) {
  datetime_tv_t now;
  datetime_now(&now);
  uint64_t now_bytes = 0;
  memcpy(&now_bytes, &now, sizeof now < 8 ? sizeof now : 8);
  clock_t c = clock();
  if (c == static_cast<clock_t>(-1)) RS_FAIL("No clock.");
  uint64_t clock_bytes = static_cast<uint64_t>(c);
  uint64_t pid = static_cast<uint64_t>(ms_getpid());
  sf_md5_context_t context;
  md5_sig_init(&context);
  md5_sig_update(&context, &random, 8);
  md5_sig_update(&context, &now_bytes, 8);
  md5_sig_update(&context, &clock_bytes, clock_width);  // the low bytes: little-endian
  md5_sig_update(&context, &pid, 8);
  unsigned char digest[16];
  md5_sig_final(&context, digest);
  return en_load_le64(digest);
}

// The local static is built on first use, so the file-scope references in both halves can bind to
// it whichever file is initialised first.
ms_process_state_t &ms_process_state(void) {
  static ms_process_state_t state;
  return state;
}

// Termination.
int ms_terminating(void) { return g_soft.load() || g_hard.load() ? 1 : 0; }
int ms_soft_terminating(void) { return g_soft.load(); }
int ms_hard_terminating(void) { return g_hard.load(); }
int ms_terminate_code(void) { return g_code.load(); }

void ms_request_soft_terminate(int code) {
  // The code goes in before the flag, so a poller that sees the flag set here finds the code
  // already stored.
  g_code = code;
  g_soft = 1;
}

void ms_set_hard_terminate(int code) {
  g_code = code;
  g_hard = 1;
}

void ms_request_hard_terminate(int code) {
  // exchange returns the old value, so only the first request stores its code and forwards. A
  // SIGTERM sent to the process group also comes back to the sender, and that repeat stops here.
  if (g_hard.exchange(1)) return;
  g_code = code;
  ms_platform_forward_hard();
}

// The hard flag is looked at first and wins when both are set. Null means carry on; otherwise the
// caller has an error to free or pass up.
error_stack_t *ms_check_terminate(void) {
  if (g_hard.load()) {
    error_stack_t *e = es_new(ES_CODE_GENERIC, "Internal reference #E398BDE2.");
    es_add(e, "Hard terminating, operation cancelled.");
    return e;
  }
  if (g_soft.load()) {
    error_stack_t *e = es_new(ES_CODE_GENERIC, "Internal reference #92D222CC.");
    es_add(e, "Soft terminating, operation cancelled.");
    return e;
  }
  return nullptr;
}

void ms_exit(const dg_counts_t *diagnostics) { exit(dg_severity(diagnostics)); }

uint64_t ms_child_count(void) { return g_children.load(); }
void ms_child_count_reset(void) { g_children = 0; }
void ms_child_count_decrement(void) {
  // The count is unsigned, so a decrement at zero would wrap round to 2^64 - 1.
  if (g_children.load() == 0) {
    RS_FAIL("Child process count is zero.");
    return;
  }
  g_children--;
}
int ms_clock_tolerance(int64_t *tolerance) {
  if (tolerance == nullptr) {
    RS_FAIL("Tolerance argument must not be NULL.");
    return 0;
  }
  *tolerance = 0;
  return 0;
}

bool ms_is_file_compressed(const rope_t *file_name) {
  if (file_name == nullptr || rope_is_empty(file_name)) {
    RS_FAIL("ms_is_file_compressed: filename.");
    return false;
  }
  // Only the text after the last dot counts: "a.tar.gz" is tested as "gz" and matches.
  int64_t dot = rope_find_char_last(file_name, '.');
  if (dot < 0) return false;
  const char *extension = rope_str(file_name) + dot + 1;
  for (const char *known : kCompressedExtensions)
    if (rs_string_equal(extension, known, rs_case_insensitive)) return true;
  return false;
}

void ms_join_args(int count, const char *const *args, rope_t *rope) {
  if (!rope_is_empty(rope)) {
    RS_FAIL("Argument rope is not empty.");
    return;
  }
  for (int i = 0; i < count; i++) {
    const char *a = args[i];
    size_t n = strlen(a);
    // An argument that already stands in quotes is not wrapped a second time. The length test
    // keeps a lone quote character from serving as both the opening and the closing one.
    bool quoted = n >= 2 && a[0] == '"' && a[n - 1] == '"';
    if (i > 0) rope_append_char(rope, ' ');
    if (strchr(a, ' ') != nullptr && !quoted)
      rope_append_printf(rope, "\"%s\"", a);
    else
      rope_append_str(rope, a);
  }
}

// Lets the system resolve the path: enters it, reads back the working directory and returns to the
// old one. The path must therefore be a directory that can be entered, and because the working
// directory belongs to the whole process, relative paths used by other threads are affected
// meanwhile.
error_stack_t *ms_normalize_path(const char *path, uint64_t length, rope_t *rope) {
  rope_t *saved = rope_create_str("");
  error_stack_t *e = ms_getcwd(saved);
  if (e == nullptr) {
    e = ms_chdir(path, length);
    if (e == nullptr) {
      e = ms_getcwd(rope);
      // The way back is tried even when ms_getcwd failed, since the directory has changed by then.
      error_stack_t *back = ms_chdir(rope_str(saved), rope_length(saved));
      if (back != nullptr) {
        es_free(back);
        RS_FAIL(e == nullptr ? "Can't restore current path (2)." : "Can't restore current path (1).");
      }
    }
  }
  rope_destroy(saved);
  if (e != nullptr) es_add(e, "Can't normalize path.");
  return e;
}

void ms_pause_ms(int64_t milliseconds) {
  // Tested before multiplying because signed overflow is undefined; the largest value let through
  // is 9223372036854775. Negative values in range go on to ms_pause_us, which rejects them.
  if (milliseconds > INT64_MAX / 1000 || milliseconds < INT64_MIN / 1000) {
    RS_FAIL("Overflow.");
    return;
  }
  ms_pause_us(milliseconds * 1000);
}

int rs_sys_rename(const char *from, const char *to) { return rs_rename_retry(from, to); }
int rs_sys_mkdir(const char *path, mode_t mode) { return rs_mkdir_retry(path, mode); }
int rs_sys_open(const char *path, int flags, mode_t mode) { return rs_open_retry(path, flags, mode); }
int rs_sys_close(int fd) { return rs_close(fd); }
ssize_t rs_sys_write(int fd, const void *bytes, size_t n) { return rs_write_all(fd, bytes, n); }
int rs_sys_open_or_connect(const char *path, int flags, mode_t mode, int *is_socket) {
  return rs_open_or_connect(path, flags, mode, is_socket);
}
