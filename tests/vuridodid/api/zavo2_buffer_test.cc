// zavo2 buffers: types, attach and detach refusals, seeks within memory and
// anywhere for tags, file modes (a write-mode file is truncated), direct I/O
// block sizes, fail-if-exists, deferred opens and the parameter checks.
#include "vuridodid/api/zavo2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/api/zavo2_int.h"
#include "zavo2_test_util.h"

namespace {

// Initialised before main runs, so the start call happens once ahead of the tests here. Its result
// is only asserted in the first test.
const bool kStarted = zavo2_test_start();

// Owns one buffer for the length of a test. The destructor also runs when an ASSERT leaves the
// test body early, and several tests end with the buffer still attached, so destroy is expected to
// return 0 in that state too.
struct buffer_holder {
  zavo2_buffer_t *b = nullptr;
  buffer_holder() {
    char *text = nullptr;
    // gtest evaluates the streamed operand only when the check fails, so zavo2_take() does not run
    // here on success.
    EXPECT_EQ(zavo2_buffer_create(0, &b, &text), 0u) << zavo2_take(text);
  }
  ~buffer_holder() {
    char *text = nullptr;
    EXPECT_EQ(zavo2_buffer_destroy(b, 0, &text), 0u) << zavo2_take(text);
  }
};

uint32_t type_of(zavo2_buffer_t *b) {
  uint32_t type = 0;
  char *text = nullptr;
  EXPECT_EQ(zavo2_buffer_get_type(b, 0, &type, &text), 0u) << zavo2_take(text);
  return type;
}

void write_file(const std::string &path, size_t n) {
  // The stream is a temporary: it is closed, and its data flushed, at the end of this statement,
  // so a following size_of() sees all n bytes.
  std::ofstream(path) << std::string(n, 'x');
}

uint64_t size_of(const std::string &path) {
  struct stat st;
  // A failed stat gives the largest uint64_t rather than 0, so a missing file cannot pass for an
  // empty one where a size of 0 is expected.
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~0ull;
}

TEST(Zavo2Buffer, MemoryAttachSeekAndDetach) {
  ASSERT_TRUE(kStarted);
  buffer_holder h;
  char *text = nullptr;
  EXPECT_EQ(type_of(h.b), ZAVO2_BUFFER_DETACHED);
  uint64_t offset = 7;
  EXPECT_EQ(zavo2_buffer_tell(h.b, 0, &offset, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_tell() failed: Buffer is detached.");
  EXPECT_EQ(zavo2_buffer_detach(h.b, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_detach() failed: Buffer is detached.");

  char memory[64];
  ASSERT_EQ(zavo2_buffer_attach_memory(h.b, memory, sizeof memory, 0, &text), 0u);
  // A second attach is refused even with the same address and size; the buffer has to be detached
  // first. The type check that follows shows the first attachment survives the refusal.
  EXPECT_EQ(zavo2_buffer_attach_memory(h.b, memory, sizeof memory, 0, &text), ZAVO2_E_IN_USE);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_attach_memory() failed: Buffer is still attached.");
  EXPECT_EQ(type_of(h.b), ZAVO2_BUFFER_MEMORY);
  void *address = nullptr;
  EXPECT_EQ(zavo2_buffer_get_memory_buffer(h.b, 0, &address, &text), 0u);
  EXPECT_EQ(address, memory);

  // The end position itself is a legal offset: with 64 bytes attached, 64 is accepted and 65 is
  // the first value refused.
  EXPECT_EQ(zavo2_buffer_seek(h.b, 64, 0, &text), 0u);
  EXPECT_EQ(zavo2_buffer_tell(h.b, 0, &offset, &text), 0u);
  EXPECT_EQ(offset, 64u);
  EXPECT_EQ(zavo2_buffer_seek(h.b, 65, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_seek() failed: Seek exceeds buffer length.");
  uint64_t length = 0;
  EXPECT_EQ(zavo2_buffer_get_length(h.b, 0, &length, &text), 0u);
  EXPECT_EQ(length, 64u);

  ASSERT_EQ(zavo2_buffer_detach(h.b, 0, &text), 0u);
  EXPECT_EQ(type_of(h.b), ZAVO2_BUFFER_DETACHED);
  // The offset was left at 64 before the detach. Reading 0 after this 8-byte attach shows that the
  // old position, which would lie outside the new range, is not carried over.
  ASSERT_EQ(zavo2_buffer_attach_memory(h.b, memory, 8, 0, &text), 0u);
  EXPECT_EQ(zavo2_buffer_tell(h.b, 0, &offset, &text), 0u);
  EXPECT_EQ(offset, 0u) << "a new attach starts at 0";
}

TEST(Zavo2Buffer, TagAndSharedMemory) {
  buffer_holder h;
  char *text = nullptr;
  // Sets the first byte to 16 and zero-fills the remaining sixteen.
  uint8_t raw[17] = {16};
  auto *tag = reinterpret_cast<zavo2_tag_t *>(raw);
  ASSERT_EQ(zavo2_buffer_attach_tag(h.b, tag, 0, &text), 0u);
  // 2 to the power 50 is far beyond the 17 bytes of raw, so a bound taken from the attached
  // object's own size would refuse it.
  EXPECT_EQ(zavo2_buffer_seek(h.b, 1ull << 50, 0, &text), 0u) << "a tag takes any offset";
  uint64_t length = 0;
  EXPECT_EQ(zavo2_buffer_get_length(h.b, 0, &length, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_get_length() failed: Buffer is attached to a BLOB tag.");
  void *address = nullptr;
  EXPECT_EQ(zavo2_buffer_get_memory_buffer(h.b, 0, &address, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_buffer_get_memory_buffer() failed: Buffer is not attached to memory.");
  ASSERT_EQ(zavo2_buffer_detach(h.b, 0, &text), 0u);

  // The plain number 3 is refused here, yet the attach with ZAVO2_SHM_TYPE_3 below succeeds and
  // stores 3 in shm_type. Callers must pass the constant, not the stored number.
  EXPECT_EQ(zavo2_buffer_attach_shared_memory_type(h.b, "k", 3, 10, 0, &text),
            ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_buffer_attach_shared_memory_type() failed: Invalid type specified.");
  EXPECT_EQ(type_of(h.b), ZAVO2_BUFFER_DETACHED);
  ASSERT_EQ(zavo2_buffer_attach_shared_memory_type(h.b, "k", ZAVO2_SHM_TYPE_3, 4096, 0, &text), 0u);
  EXPECT_EQ(h.b->shm_type, 3u);
  EXPECT_EQ(zavo2_buffer_get_length(h.b, 0, &length, &text), 0u);
  EXPECT_EQ(length, 4096u);
  // Shared memory follows the same bound as plain memory: the 4096 given at attach is the limit,
  // so 4097 is one too far.
  EXPECT_EQ(zavo2_buffer_seek(h.b, 4097, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  zavo2_take(text);
  ASSERT_EQ(zavo2_buffer_detach(h.b, 0, &text), 0u);
  // The call without a type argument ends up with shm_type 1, not the 3 left by the previous
  // attachment.
  ASSERT_EQ(zavo2_buffer_attach_shared_memory(h.b, "k", 1, 0, &text), 0u);
  EXPECT_EQ(h.b->shm_type, 1u);
}

TEST(Zavo2Buffer, FileModesAndRefusals) {
  buffer_holder h;
  char *text = nullptr;
  std::string path = zavo2_scratch("file");
  write_file(path, 100);

  EXPECT_EQ(zavo2_buffer_attach_file(h.b, path.c_str(), 0x1234, 0, 0, &text),
            ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_NE(zavo2_take(text).find("Invalid buffer mode specified."), std::string::npos);
  EXPECT_EQ(type_of(h.b), ZAVO2_BUFFER_DETACHED);

  // 1000 is neither a power of two nor a multiple of 512, and direct I/O commonly needs aligned
  // blocks. The argument is refused with the direct I/O flag set.
  EXPECT_EQ(zavo2_buffer_attach_file(h.b, path.c_str(), ZAVO2_BUFFER_MODE_READ, 1000,
                                     ZAVO2_FLAG_DIRECT_IO, &text),
            ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_NE(zavo2_take(text).find("The block_size argument is not valid."), std::string::npos);

  // The refusal must come before any truncation. Write mode would cut the file to 0 bytes, so the
  // size check of 100 below proves that the existing content was not touched.
  EXPECT_EQ(zavo2_buffer_attach_file(h.b, path.c_str(), ZAVO2_BUFFER_MODE_WRITE, 0,
                                     ZAVO2_FLAG_FAIL_IF_EXISTS, &text),
            ZAVO2_E_LOCATION_EXISTS);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_attach_file() failed: A file called \"" + path +
                                  "\" as specified in the 'file_name' argument already exists.");
  EXPECT_EQ(size_of(path), 100u);

  // Without the defer flag the open is tried during the attach, so a missing file is reported at
  // once as an I/O error and the buffer stays detached.
  EXPECT_EQ(zavo2_buffer_attach_file(h.b, (path + ".missing").c_str(), ZAVO2_BUFFER_MODE_READ, 0,
                                     0, &text),
            ZAVO2_E_IO);
  zavo2_take(text);
  EXPECT_EQ(type_of(h.b), ZAVO2_BUFFER_DETACHED);

  ASSERT_EQ(zavo2_buffer_attach_file(h.b, path.c_str(), ZAVO2_BUFFER_MODE_READ, 0, 0, &text), 0u)
      << zavo2_take(text);
  EXPECT_EQ(type_of(h.b), ZAVO2_BUFFER_FILE);
  uint64_t length = 0;
  // Length is refused for files just as for tags; only the memory kinds report one. Seek and tell
  // still work on a file, as the next checks show.
  EXPECT_EQ(zavo2_buffer_get_length(h.b, 0, &length, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_get_length() failed: Buffer is attached to a file.");
  EXPECT_EQ(zavo2_buffer_seek(h.b, 40, 0, &text), 0u);
  uint64_t offset = 0;
  EXPECT_EQ(zavo2_buffer_tell(h.b, 0, &offset, &text), 0u);
  EXPECT_EQ(offset, 40u);
  EXPECT_EQ(zavo2_buffer_sync(h.b, 0, &text), 0u);
  ASSERT_EQ(zavo2_buffer_detach(h.b, 0, &text), 0u);
  EXPECT_EQ(size_of(path), 100u) << "read mode leaves the file";

  // Write mode truncates: a shorter retrieve leaves no stale tail.
  ASSERT_EQ(zavo2_buffer_attach_file(h.b, path.c_str(), ZAVO2_BUFFER_MODE_WRITE, 0, 0, &text), 0u)
      << zavo2_take(text);
  // Measured while the buffer is still attached and nothing has been written, so the truncation
  // belongs to the attach itself and not to a write or the detach.
  EXPECT_EQ(size_of(path), 0u);
  ASSERT_EQ(zavo2_buffer_detach(h.b, 0, &text), 0u);
}

TEST(Zavo2Buffer, DeferredOpenHappensOnFirstUse) {
  buffer_holder h;
  char *text = nullptr;
  std::string path = zavo2_scratch("deferred");
  write_file(path, 10);
  ASSERT_EQ(zavo2_buffer_attach_file(h.b, path.c_str(), ZAVO2_BUFFER_MODE_READ, 0,
                                     ZAVO2_FLAG_DEFER_OPEN, &text),
            0u);
  // The attach only records the request; no handle exists until zavo2_buffer_file() is called
  // below.
  EXPECT_EQ(h.b->file, nullptr);
  EXPECT_EQ(zavo2_buffer_seek(h.b, 3, 0, &text), 0u);
  file_t *file = nullptr;
  // Success is a null error stack, and the handle comes back through the second argument. Both
  // have to be checked.
  ASSERT_EQ(zavo2_buffer_file(h.b, &file), nullptr);
  EXPECT_NE(file, nullptr);
  ASSERT_EQ(zavo2_buffer_detach(h.b, 0, &text), 0u);

  // A deferred file that cannot be opened is refused as a bad argument.
  std::string missing = zavo2_scratch("no/such/file");
  // Succeeds although the path cannot be opened, because nothing is opened yet. The error surfaces
  // at zavo2_buffer_file().
  ASSERT_EQ(zavo2_buffer_attach_file(h.b, missing.c_str(), ZAVO2_BUFFER_MODE_READ, 0,
                                     ZAVO2_FLAG_DEFER_OPEN, &text),
            0u);
  error_stack_t *es = zavo2_buffer_file(h.b, &file);
  ASSERT_NE(es, nullptr);
  // The same kind of failure gives ZAVO2_E_IO when the attach opens the file directly, so the
  // result code depends on when the open happens.
  EXPECT_EQ(zavo2_result_from_error(es, "f", &text), ZAVO2_E_INVALID_ARGUMENT);
  zavo2_take(text);
  // A failed deferred open leaves the buffer attached, so it still needs a detach, and that detach
  // succeeds.
  ASSERT_EQ(zavo2_buffer_detach(h.b, 0, &text), 0u);
}

TEST(Zavo2Buffer, MtimeAttachRefusesTheNoneValue) {
  buffer_holder h;
  char *text = nullptr;
  std::string path = zavo2_scratch("mtime");
  write_file(path, 1);
  // INT64_MIN is the one value reserved to mean no mtime. Unlike the other refusals here, its
  // message carries no function name in front.
  EXPECT_EQ(zavo2_buffer_attach_file_mtime(h.b, path.c_str(), INT64_MIN, ZAVO2_BUFFER_MODE_READ,
                                           0, 0, &text),
            ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "Invalid file_mtime supplied.");
  // The file was written a moment ago, so 12345 is not expected to match its real mtime. The
  // attach still succeeds and just stores the value, without comparing the two.
  ASSERT_EQ(zavo2_buffer_attach_file_mtime(h.b, path.c_str(), 12345, ZAVO2_BUFFER_MODE_READ, 0, 0,
                                           &text),
            0u);
  EXPECT_EQ(h.b->expected_mtime, 12345);
}

TEST(Zavo2Buffer, ParameterAndRecordChecks) {
  char *text = nullptr;
  EXPECT_EQ(zavo2_buffer_create(0, nullptr, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_create() failed: Parameter \"p_zavo_buffer\" is NULL.");
  zavo2_buffer_t *b = nullptr;
  EXPECT_EQ(zavo2_buffer_create(1, &b, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_create() failed: Invalid flag encountered '0x00000001'.");
  EXPECT_EQ(zavo2_buffer_seek(nullptr, 0, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_seek() failed: NULL buffer passed.");

  buffer_holder h;
  // Pairs an expected message with the call that must produce it. The lambdas capture nothing,
  // which is what lets them convert to a plain function pointer; the buffer and text are passed
  // in.
  struct row_t {
    const char *want;
    uint32_t (*call)(zavo2_buffer_t *, char **);
  };
  // All rows share one buffer that stays detached. The tell row therefore also fixes the order of
  // checks: the null p_offset is reported, not "Buffer is detached.", so parameters are examined
  // before the buffer's state.
  const row_t rows[] = {
      {"zavo2_buffer_attach_memory() failed: Parameter \"blk_addr\" is NULL.",
       [](zavo2_buffer_t *b, char **t) { return zavo2_buffer_attach_memory(b, nullptr, 1, 0, t); }},
      {"zavo2_buffer_attach_tag() failed: Parameter \"p_tag\" is NULL.",
       [](zavo2_buffer_t *b, char **t) { return zavo2_buffer_attach_tag(b, nullptr, 0, t); }},
      {"zavo2_buffer_attach_file() failed: Parameter \"file_name\" is NULL.",
       [](zavo2_buffer_t *b, char **t) {
         return zavo2_buffer_attach_file(b, nullptr, ZAVO2_BUFFER_MODE_READ, 0, 0, t);
       }},
      {"zavo2_buffer_attach_shared_memory() failed: Parameter \"key\" is NULL.",
       [](zavo2_buffer_t *b, char **t) { return zavo2_buffer_attach_shared_memory(b, nullptr, 1, 0, t); }},
      {"zavo2_buffer_tell() failed: Parameter \"p_offset\" is NULL.",
       [](zavo2_buffer_t *b, char **t) { return zavo2_buffer_tell(b, 0, nullptr, t); }},
      {"zavo2_buffer_get_length() failed: Parameter \"p_length\" is NULL.",
       [](zavo2_buffer_t *b, char **t) { return zavo2_buffer_get_length(b, 0, nullptr, t); }},
      {"zavo2_buffer_get_type() failed: Parameter \"p_type\" is NULL.",
       [](zavo2_buffer_t *b, char **t) { return zavo2_buffer_get_type(b, 0, nullptr, t); }},
      {"zavo2_buffer_get_memory_buffer() failed: Parameter \"p_buffer\" is NULL.",
       [](zavo2_buffer_t *b, char **t) { return zavo2_buffer_get_memory_buffer(b, 0, nullptr, t); }},
      {"zavo2_buffer_attach_file() failed: Invalid flag encountered '0x00000001'.",
       [](zavo2_buffer_t *b, char **t) {
         // The file "x" need not exist, since the unknown flag 1 is refused before any open. The
         // message prints it as eight hex digits.
         return zavo2_buffer_attach_file(b, "x", ZAVO2_BUFFER_MODE_READ, 0, 1, t);
       }},
  };
  for (const row_t &row : rows) {
    EXPECT_EQ(row.call(h.b, &text), ZAVO2_E_INVALID_ARGUMENT) << row.want;
    EXPECT_EQ(zavo2_take(text), row.want);
  }

  // Kept so the record can be made valid again; otherwise the type check below would fail on the
  // magic value, whatever the type was.
  uint32_t saved = h.b->magic2;
  h.b->magic2 = 0;
  EXPECT_EQ(zavo2_buffer_seek(h.b, 0, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_seek() failed: Corrupted buffer passed.");
  h.b->magic2 = saved;
  // With magic2 restored, the out-of-range type is the only damage left, so this shows it is
  // detected on its own.
  h.b->type = 5;
  EXPECT_EQ(zavo2_buffer_seek(h.b, 0, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_seek() failed: Corrupted buffer passed.");
  // Puts back the real state before the holder's destructor passes the buffer to destroy and
  // expects 0.
  h.b->type = ZAVO2_BUFFER_DETACHED;
}

}  // namespace
