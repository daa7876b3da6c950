// Shared memory segments: unique POSIX names, segments as /dev/shm and ipcs
// show them, mapping in two processes, removal, and misuse.
#include "lib_quillon_c/core/shared_memory.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Joins everything the shell command prints on standard output. A line longer than 511 characters
// arrives in several fgets pieces, which the appending puts back together. When popen fails the
// result is an empty string.
std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  char buffer[512];
  while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
  if (p) pclose(p);
  return out;
}

// Relies on Linux showing POSIX segments as files under /dev/shm. The name must bring its own
// leading slash, since none is added between the two parts. *size is written only when the result
// is true.
bool in_dev_shm(const std::string &name, off_t *size) {
  struct stat st;
  if (stat(("/dev/shm" + name).c_str(), &st) != 0) return false;
  *size = st.st_size;
  return true;
}

TEST(SharedMemoryTest, NameSuffixes) {
  char s[7];
  // The least significant digit comes first: 8 gives I, 16 gives Q, and the remaining zero digits
  // fill up with A to six characters plus the terminator.
  rs_shared_memory_suffix(1000, 0, s);  // 1000 = 16 x 62 + 8
  EXPECT_STREQ(s, "IQAAAA");
  // The second argument moves the second character, from Q to R to S, and leaves the first alone.
  // That is a step of 62: 1062 = 17 x 62 + 8, whereas a step of 1 would give JQAAAA.
  rs_shared_memory_suffix(1000, 1, s);
  EXPECT_STREQ(s, "IRAAAA");
  rs_shared_memory_suffix(1000, 2, s);
  EXPECT_STREQ(s, "ISAAAA");
  // 61 is the largest value that fits in one digit, so it shows the last character of the
  // alphabet.
  rs_shared_memory_suffix(61, 0, s);
  EXPECT_STREQ(s, "9AAAAA");
}

TEST(SharedMemoryTest, PosixSegmentLifecycleAcrossProcesses) {
  // The process number keeps the names of test runs going on at the same time apart.
  std::string base = "qtest" + std::to_string(getpid()) + "_";
  // The rope receives the generated name and has to be empty beforehand; a filled one is reported
  // as misuse.
  rope_t *name = rope_create_str("");
  ASSERT_EQ(rs_shared_memory_create(base.c_str(), 65536, 0600, name), nullptr);
  std::string full = rope_str(name);
  char expected[7];
  // Suffix 0 is expected because no segment with this base exists yet. For process 1000 the whole
  // name would be /qtest1000_IQAAAA.
  rs_shared_memory_suffix(static_cast<uint64_t>(getpid()), 0, expected);
  EXPECT_EQ(full, "/" + base + expected);
  off_t size = 0;
  ASSERT_TRUE(in_dev_shm(full, &size));
  EXPECT_EQ(size, 65536);

  // The second create from this process takes the next name.
  rope_t *second = rope_create_str("");
  ASSERT_EQ(rs_shared_memory_create(base.c_str(), 4096, 0600, second), nullptr);
  EXPECT_NE(full, rope_str(second));

  shared_memory_t *writer = nullptr;
  ASSERT_EQ(rs_shared_memory_open(name, SHARED_MEMORY_POSIX, PROT_READ | PROT_WRITE, &writer), nullptr);
  EXPECT_EQ(rs_shared_memory_size(writer), 65536u);
  EXPECT_STREQ(rs_shared_memory_kind_name(writer), "Posix Realtime shared memory");
  // The child opens the segment by its name instead of using the mapping it inherits, so the name
  // alone has to lead both processes to the same memory.
  pid_t child = fork();
  if (child == 0) {
    shared_memory_t *m = nullptr;
    // The child leaves through _exit, which skips the exit handlers and stream flushing it shares
    // with the parent. Status 2 tells a failed open from a normal end.
    if (rs_shared_memory_open(name, SHARED_MEMORY_POSIX, PROT_READ | PROT_WRITE, &m) != nullptr)
      _exit(2);
    strcpy(static_cast<char *>(rs_shared_memory_address(m)) + 100, "from the child");
    _exit(0);
  }
  int status = 0;
  // The read below must not start before the child has written, and the exit status is valid only
  // after this wait.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  shared_memory_t *reader = nullptr;
  ASSERT_EQ(rs_shared_memory_open(name, SHARED_MEMORY_POSIX, PROT_READ, &reader), nullptr);
  EXPECT_STREQ(static_cast<char *>(rs_shared_memory_address(reader)) + 100, "from the child");

  // Unmapping clears the address and the size but keeps the object itself, which still needs its
  // own destroy call.
  EXPECT_EQ(rs_shared_memory_unmap(reader), nullptr);
  EXPECT_EQ(reader->address, nullptr);
  EXPECT_EQ(reader->size, 0u);
  {
    // The capture lives only in this block, so it records just the assertion raised by asking an
    // unmapped segment for its size.
    core_capture capture;
    rs_shared_memory_size(reader);
    EXPECT_TRUE(capture.asserted("Shared memory segment is not mapped."));
  }
  rs_shared_memory_destroy(reader);

  EXPECT_EQ(rs_shared_memory_unmap(writer), nullptr);
  // Removal follows the unmapping, so it has to work without an address.
  EXPECT_EQ(rs_shared_memory_remove(writer), nullptr);
  EXPECT_FALSE(in_dev_shm(full, &size));
  error_stack_t *e = rs_shared_memory_remove(writer);  // already gone
  ASSERT_NE(e, nullptr);
  // The index es_count(e) - 1 picks the last message on the stack.
  EXPECT_STREQ(es_message(e, es_count(e) - 1), "Error removing Posix Realtime shared memory segment.");
  es_free(e);
  rs_shared_memory_destroy(writer);

  shared_memory_t *gone = nullptr;
  // A failed open must leave the caller's pointer as it was, here null.
  e = rs_shared_memory_open(name, SHARED_MEMORY_POSIX, PROT_READ, &gone);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_ENOENT);
  EXPECT_EQ(gone, nullptr);
  es_free(e);

  // No object was ever opened for the second segment, so it is unlinked directly. A POSIX segment
  // outlives its process and would otherwise stay in /dev/shm.
  shm_unlink(rope_str(second));
  rope_destroy(second);
  rope_destroy(name);
}

TEST(SharedMemoryTest, XsiSegmentAsIpcsShowsIt) {
  // The fixed top byte keeps the key from being 0, which is IPC_PRIVATE. Process 1000 gives
  // 0x510003e8.
  key_t key = static_cast<key_t>(0x51000000 | (getpid() & 0xFFFFFF));
  // IPC_EXCL makes the call fail if the key is taken, so the test cannot attach to and then remove
  // a foreign segment.
  int id = shmget(key, 8192, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(id, 0) << strerror(errno);
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(key));
  EXPECT_NE(run("ipcs -m").find(hex), std::string::npos);

  // An XSI segment is named by its key in decimal, so 0x510003e8 is passed as "1358955496".
  rope_t *name = rope_create_printf("%d", static_cast<int>(key));
  shared_memory_t *m = nullptr;
  ASSERT_EQ(rs_shared_memory_open(name, SHARED_MEMORY_XSI, PROT_READ | PROT_WRITE, &m), nullptr);
  EXPECT_EQ(rs_shared_memory_size(m), 8192u);
  EXPECT_STREQ(rs_shared_memory_kind_name(m), "XSI shared memory");
  static_cast<char *>(rs_shared_memory_address(m))[0] = 'x';
  shared_memory_t *ro = nullptr;
  // A second attachment in the same process must show the byte written through the first.
  ASSERT_EQ(rs_shared_memory_open(name, SHARED_MEMORY_XSI, PROT_READ, &ro), nullptr);
  EXPECT_EQ(static_cast<char *>(rs_shared_memory_address(ro))[0], 'x');
  EXPECT_EQ(rs_shared_memory_unmap(ro), nullptr);
  rs_shared_memory_destroy(ro);

  // The system destroys an XSI segment only once its last attachment is gone, so both mappings are
  // undone before the removal is checked.
  EXPECT_EQ(rs_shared_memory_unmap(m), nullptr);
  EXPECT_EQ(rs_shared_memory_remove(m), nullptr);
  rs_shared_memory_destroy(m);
  EXPECT_EQ(run("ipcs -m").find(hex), std::string::npos);
  rope_destroy(name);
}

TEST(SharedMemoryTest, BadNamesAndMisuse) {
  // The text starts with digits but is not a number as a whole, which is enough to refuse it as a
  // key.
  rope_t *name = rope_create_str("12ab");
  shared_memory_t *m = nullptr;
  error_stack_t *e = rs_shared_memory_open(name, SHARED_MEMORY_XSI, PROT_READ, &m);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, es_count(e) - 1), "Error opening shared memory segment.");
  es_free(e);
  EXPECT_EQ(m, nullptr);

  core_capture capture;
  rope_t *empty = rope_create_str("");
  // Misuse is reported as an assertion, not as an error stack: the call still returns null,
  // although the slash is refused.
  EXPECT_EQ(rs_shared_memory_create("a/b", 10, 0600, empty), nullptr);
  rope_destroy(empty);
  EXPECT_TRUE(capture.asserted("Name contains one or more / characters."));
  // The rope still holds "12ab" from above, which is what triggers this assertion.
  rs_shared_memory_create("ab", 10, 0600, name);
  EXPECT_TRUE(capture.asserted("Rope not empty."));
  // Write access without read access is refused; the accepted calls above use PROT_READ alone or
  // together with PROT_WRITE.
  rs_shared_memory_open(name, SHARED_MEMORY_POSIX, PROT_WRITE, &m);
  EXPECT_TRUE(capture.asserted("Invalid attach mode flags."));
  // An unknown kind raises an assertion and still yields a printable text.
  EXPECT_STREQ(rs_shared_memory_kind_text(9), "Unknown shared memory type");
  EXPECT_TRUE(capture.asserted("Unknown shared memory type"));
  rope_destroy(name);
}

}  // namespace
