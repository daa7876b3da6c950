// Error-stack wrappers: the I/O counts of each file wrapper, the lines they
// add, creation failures as 50010 error stacks, and the small helpers.
#include "lib_quillon_c/io/rs_wrap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace {

// Checks the wrappers that turn failures of file, thread and mutex calls into error stacks and
// count file I/O in an io_stat_t. The fixture supplies a temporary directory, a data path in it
// and the counters in stats_. Counters add up over a test, so each expected number depends on the
// calls before it or on the last iostat_reset. Calls given a null counter object leave stats_
// alone, which keeps set-up steps out of the numbers. The creation tests at the end need no
// directory and so do without the fixture.
class RsWrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iostat_init(&stats_);
    // Process id and test name together keep runs in parallel, and tests within a run, out of each
    // other's files.
    dir_ = "/tmp/qtest_wrap_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Creating the inner path makes dir_ as well, so this one call provides both directories.
    ASSERT_EQ(rs_wrap_dir_create_path(nullptr, nullptr, nullptr, (dir_ + "/sub").c_str()), nullptr);
    path_ = dir_ + "/data";
  }
  // Deletes the whole tree, "sub" included. The result is passed straight to es_free, so a failed
  // clean-up does not fail the test.
  void TearDown() override {
    es_free(rs_wrap_file_delete(nullptr, nullptr, nullptr, dir_.c_str(), dir_.size(), FT_K_DIRECTORY));
  }
  io_stat_t stats_;
  std::string dir_, path_;
};

TEST_F(RsWrapTest, FileObjectWrappersCount) {
  file_t *f = nullptr;
  ASSERT_EQ(rs_wrap_file_open(&stats_, nullptr, nullptr, &f, path_.c_str(),
                              FILE_RDWR | FILE_CREATE | FILE_BINARY), nullptr);
  EXPECT_EQ(iostat_get_opens(&stats_), 1u);
  int64_t written = 0;
  ASSERT_EQ(rs_wrap_file_write(&stats_, nullptr, nullptr, f, "hello world", 11, &written), nullptr);
  // The buffer variant counts like the plain one: 11 bytes and 1 byte give two writes and 12
  // bytes.
  ASSERT_EQ(rs_wrap_file_write_buffer(&stats_, nullptr, nullptr, f, "!", 1, &written), nullptr);
  EXPECT_EQ(iostat_get_writes(&stats_), 2u);
  EXPECT_EQ(iostat_get_write_bytes(&stats_), 12u);
  // Position 6 of "hello world!" is the "w". The read asks for 16 bytes and gets the 6 that are
  // left, which is a short read and not an error; only the 6 are counted.
  ASSERT_EQ(rs_wrap_file_seek(&stats_, nullptr, nullptr, f, 6, SEEK_SET), nullptr);
  char buffer[16] = {};
  uint64_t got = 0;
  ASSERT_EQ(rs_wrap_file_read(&stats_, nullptr, nullptr, f, buffer, sizeof buffer, &got), nullptr);
  EXPECT_EQ(std::string(buffer, got), "world!");
  EXPECT_EQ(iostat_get_reads(&stats_), 1u);
  EXPECT_EQ(iostat_get_read_bytes(&stats_), 6u);
  error_stack_t *e = rs_wrap_file_seek(&stats_, nullptr, nullptr, f, -100, SEEK_SET);
  EXPECT_NE(e, nullptr);  // failed, still counted
  es_free(e);
  EXPECT_EQ(iostat_get_seeks(&stats_), 2u);
  uint64_t length = 0;
  ASSERT_EQ(rs_wrap_file_length(nullptr, nullptr, nullptr, f, &length), nullptr);
  EXPECT_EQ(length, 12u);
  // Starts at -1 so that the 0 checked below must have been stored by the call.
  int state = -1;
  ASSERT_EQ(rs_wrap_file_lock(nullptr, nullptr, nullptr, f, &state), nullptr);
  EXPECT_EQ(state, 0);
  ASSERT_EQ(rs_wrap_file_unlock(nullptr, nullptr, nullptr, f), nullptr);
  ASSERT_EQ(rs_wrap_file_flush(nullptr, nullptr, nullptr, f), nullptr);
  ASSERT_EQ(rs_wrap_file_sync(nullptr, nullptr, nullptr, f), nullptr);
  ASSERT_EQ(rs_wrap_file_close(&stats_, nullptr, nullptr, f), nullptr);

  // A failed write counts one write of 0 bytes; a failed read adds its line.
  ASSERT_EQ(rs_wrap_file_open(nullptr, nullptr, nullptr, &f, path_.c_str(), FILE_RDONLY | FILE_BINARY),
            nullptr);
  // The file was opened without counters, and this clears what the first half left, so the failed
  // write is the only thing counted.
  iostat_reset(&stats_);
  e = rs_wrap_file_write(&stats_, nullptr, nullptr, f, "x", 1, &written);
  ASSERT_NE(e, nullptr);
  es_free(e);
  EXPECT_EQ(iostat_get_writes(&stats_), 1u);
  EXPECT_EQ(iostat_get_write_bytes(&stats_), 0u);
  ASSERT_EQ(rs_wrap_file_close(nullptr, nullptr, nullptr, f), nullptr);
  ASSERT_EQ(rs_wrap_file_open(nullptr, nullptr, nullptr, &f, path_.c_str(), FILE_WRONLY | FILE_BINARY),
            nullptr);
  e = rs_wrap_file_read(&stats_, nullptr, nullptr, f, buffer, 4, &got);
  ASSERT_NE(e, nullptr);
  // The wrapper adds its line last, after the lines that give the cause, so it is found at the end
  // of the stack.
  EXPECT_EQ(std::string(es_message(e, es_count(e) - 1)), "Error reading from file \"" + path_ + "\".");
  es_free(e);
  // got still held 6 from the earlier read, so a failed read has to set it to 0 itself.
  EXPECT_EQ(got, 0u);
  rs_wrap_file_close(nullptr, nullptr, nullptr, f);
}

TEST_F(RsWrapTest, LoadCountsReadsPerMebibyte) {
  // Loading reads in pieces of 1 MiB until a piece comes back short, which gives size / 1048576 +
  // 1 reads. For 3 MiB that is three full pieces and an empty one, so 4; 1048575 bytes end in the
  // first piece, so 1; exactly 1048576 need a second, empty read to find the end, so 2.
  const struct {
    uint64_t size, reads;
  } cases[] = {{3 * 1048576, 4}, {0, 1}, {1048575, 1}, {1048576, 2}};
  for (const auto &c : cases) {
    std::vector<char> data(c.size, 'q');
    int64_t written = 0;
    ASSERT_EQ(rs_wrap_file_write_whole(nullptr, nullptr, nullptr, path_.c_str(),
                                       FILE_BINARY, false,
                                       data.data(), data.size(), &written), nullptr);
    iostat_reset(&stats_);
    // The extra byte leaves room to ask for more after the last full piece, which is how the end
    // is noticed. It also keeps the buffer from being empty for a file of size 0.
    std::vector<char> back(c.size + 1);
    uint64_t got = 0;
    ASSERT_EQ(rs_wrap_file_load(&stats_, nullptr, nullptr, path_.c_str(), back.size(), back.data(), &got),
              nullptr);
    EXPECT_EQ(got, c.size);
    // The size is printed on failure to tell which of the cases went wrong.
    EXPECT_EQ(iostat_get_reads(&stats_), c.reads) << c.size;
    EXPECT_EQ(iostat_get_read_bytes(&stats_), c.size);
    EXPECT_EQ(iostat_get_opens(&stats_), 1u);
  }
  uint64_t got = 0;
  char b[4];
  error_stack_t *e = rs_wrap_file_load(nullptr, nullptr, nullptr, (dir_ + "/none").c_str(), 4, b, &got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(es_message(e, es_count(e) - 1)), "Error loading from file \"" + dir_ + "/none\".");
  es_free(e);
}

TEST_F(RsWrapTest, NamedFileWrappers) {
  ASSERT_EQ(rs_wrap_file_create_allocated(&stats_, nullptr, nullptr, path_.c_str(), 8192, FT_K_FILE,
                                          true, true), nullptr);
  // Creating the file counts as growth by its whole size and as one new allocation, not as an
  // open: the three opens checked further down come from the queries alone.
  EXPECT_EQ(iostat_get_size_change(&stats_), 8192u);
  EXPECT_EQ(iostat_get_alloc_new(&stats_), 1u);
  EXPECT_EQ(iostat_get_alloc_bytes(&stats_), 8192u);
  uint64_t size = 0, logical = 0, allocated = 0;
  ASSERT_EQ(rs_wrap_file_size(&stats_, nullptr, nullptr, path_.c_str(), &size), nullptr);
  EXPECT_EQ(size, 8192u);
  ASSERT_EQ(rs_wrap_file_sizes(&stats_, nullptr, nullptr, path_.c_str(), &logical, &allocated), nullptr);
  EXPECT_EQ(logical, 8192u);
  int exists = 0;
  ASSERT_EQ(rs_wrap_file_exists(&stats_, nullptr, nullptr, path_.c_str(), &exists), nullptr);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(iostat_get_opens(&stats_), 3u);  // size, sizes and exists count as metadata
  ASSERT_EQ(rs_wrap_dir_exists(&stats_, nullptr, nullptr, (dir_ + "/sub").c_str(), &exists), nullptr);
  EXPECT_EQ(exists, 1);
  uint64_t total = 0;
  ASSERT_EQ(rs_wrap_dir_size(nullptr, nullptr, nullptr, dir_.c_str(), &total), nullptr);
  // A lower bound only, since the total may include more than the data file.
  EXPECT_GE(total, 8192u);
  // Only the path's form is wrong here; a relative directory is refused with its own message.
  error_stack_t *bad = rs_wrap_dir_size(nullptr, nullptr, nullptr, "relative/dir", &total);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(std::string(es_message(bad, es_count(bad) - 1)), "Invalid directory specification \"relative/dir\".");
  es_free(bad);
  std::string moved = dir_ + "/sub/moved";
  // Names are passed with their lengths. The target lies in "sub", so this moves the file between
  // directories.
  ASSERT_EQ(rs_wrap_file_rename(nullptr, nullptr, nullptr, path_.c_str(), path_.size(), moved.c_str(),
                                moved.size(), FT_K_FILE), nullptr);
  ASSERT_EQ(rs_wrap_file_delete(nullptr, nullptr, nullptr, moved.c_str(), moved.size(), FT_K_FILE), nullptr);
  // The file is already gone, so the same call must now fail.
  error_stack_t *e = rs_wrap_file_delete(nullptr, nullptr, nullptr, moved.c_str(), moved.size(), FT_K_FILE);
  ASSERT_NE(e, nullptr);
  // Counting from the end finds the reference and the wrapper's line however many messages about
  // the cause come before them.
  EXPECT_STREQ(es_message(e, es_count(e) - 2), "Internal reference #D41231BA.");
  EXPECT_EQ(std::string(es_message(e, es_count(e) - 1)), "Error deleting file \"" + moved + "\".");
  es_free(e);
}

TEST_F(RsWrapTest, ParallelFileWrappersCount) {
  file_parallel_t *pf = nullptr;
  ASSERT_EQ(rs_wrap_file_parallel_open(&stats_, nullptr, nullptr, &pf, path_.c_str(),
                                       FILE_RDWR | FILE_CREATE | FILE_BINARY), nullptr);
  EXPECT_EQ(iostat_get_opens(&stats_), 1u);
  uint64_t n = 0;
  // Writing takes the length before the position: 10 bytes at 0.
  ASSERT_EQ(rs_wrap_file_parallel_write_at(&stats_, nullptr, nullptr, pf, "0123456789", 10, 0, &n),
            nullptr);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(iostat_get_writes(&stats_), 1u);
  EXPECT_EQ(iostat_get_write_bytes(&stats_), 10u);
  char buffer[8] = {};
  // Reading takes the position before the length, the other way round from writing: 8 bytes from
  // position 4. Only 6 of the 10 bytes lie behind that position, so n is 6.
  ASSERT_EQ(rs_wrap_file_parallel_read_at(&stats_, nullptr, nullptr, pf, buffer, 4, 8, &n), nullptr);
  EXPECT_EQ(std::string(buffer, n), "456789");
  EXPECT_EQ(iostat_get_reads(&stats_), 1u);
  EXPECT_EQ(iostat_get_read_bytes(&stats_), 6u);
  // The handle has no seek call of its own here; the positioned write and the positioned read
  // count one seek each.
  EXPECT_EQ(iostat_get_seeks(&stats_), 2u);
  uint64_t end = 0;
  ASSERT_EQ(rs_wrap_file_parallel_zero(&stats_, nullptr, nullptr, pf, 0, 4, false, &n, &end), nullptr);
  // Zeroing a range counts as a write, the second after the one above.
  EXPECT_EQ(iostat_get_writes(&stats_), 2u);
  ASSERT_EQ(rs_wrap_file_parallel_allocate(&stats_, nullptr, nullptr, pf, 10, 4096), nullptr);
  EXPECT_EQ(iostat_get_alloc_existing(&stats_), 1u);
  uint64_t length = 0;
  ASSERT_EQ(rs_wrap_file_parallel_length(nullptr, nullptr, nullptr, pf, &length), nullptr);
  // Allocating beyond the end lengthens the file, here from 10 to 4096 bytes.
  EXPECT_EQ(length, 4096u);
  ASSERT_EQ(rs_wrap_file_parallel_truncate(&stats_, nullptr, nullptr, pf, 96), nullptr);
  ASSERT_EQ(rs_wrap_file_parallel_length(nullptr, nullptr, nullptr, pf, &length), nullptr);
  EXPECT_EQ(length, 96u);
  // The counter is unsigned, so shrinking wraps it round and the cast brings back the negative
  // number. The total is -4000, the truncation alone: neither the first write nor the allocation
  // added to it.
  EXPECT_EQ(static_cast<int64_t>(iostat_get_size_change(&stats_)), 96 - 4096);
  ASSERT_EQ(rs_wrap_file_parallel_deallocate(&stats_, nullptr, nullptr, pf, 96, 0), nullptr);
  EXPECT_EQ(iostat_get_unalloc_bytes(&stats_), 96u);
  ASSERT_EQ(rs_wrap_file_parallel_flush(nullptr, nullptr, nullptr, pf), nullptr);
  ASSERT_EQ(rs_wrap_file_parallel_sync(nullptr, nullptr, nullptr, pf), nullptr);
  ASSERT_EQ(rs_wrap_file_parallel_close(nullptr, nullptr, nullptr, pf), nullptr);
}

void idle(void *) {}

TEST(RsWrapCreationTest, CreatorsAndTheirFailures) {
  // The thread package is started before the first thread or mutex is created and finalised once
  // the last is gone.
  rs_thread_package_init();
  thread_t *t = nullptr;
  ASSERT_EQ(rs_wrap_thread_launch(nullptr, nullptr, &t, idle, nullptr, "wrapped_%d", 1), nullptr);
  rs_thread_join(t);
  mutex_t *m = nullptr;
  ASSERT_EQ(rs_wrap_mutex_create_printf(nullptr, nullptr, &m, "wrapped %s", "mutex"), nullptr);
  EXPECT_STREQ(rs_mutex_name(m), "wrapped mutex");
  condition_t *c = nullptr;
  // The condition is created for the mutex m, so it is destroyed before m.
  ASSERT_EQ(rs_wrap_condition_create(nullptr, nullptr, &c, m), nullptr);
  condition_destroy(c);
  rs_mutex_destroy(m);
  mutex_shared_t *s = nullptr;
  ASSERT_EQ(rs_wrap_mutex_shared_create(nullptr, nullptr, &s, "wrapped shared"), nullptr);
  mutex_shared_destroy(s);
  mutex_variable_t *v = nullptr;
  ASSERT_EQ(rs_wrap_mutex_variable_create(nullptr, nullptr, &v, 3, "wrapped variable"), nullptr);
  EXPECT_EQ(mutex_variable_get(v), 3u);
  mutex_variable_destroy(v);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // With the address space capped, the thread's stack cannot be mapped.
  pid_t pid = fork();
  // The limit would hit every later test in this process, so a child sets it. The child leaves
  // through _exit, which skips the exit handlers and output buffers inherited from the parent.
  // AddressSanitizer and ThreadSanitizer builds leave this out, as they reserve huge address
  // ranges themselves.
  if (pid == 0) {
    struct rlimit limit = {0, 0};
    // The current limits are read first so that only the soft one changes and the hard one is set
    // back as it was.
    getrlimit(RLIMIT_AS, &limit);
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    // The first number in statm is the size of the address space in pages. Exit code 2 means that
    // it could not be read, apart from 1 for a wrong error.
    if (!f || fscanf(f, "%lu", &pages) != 1) _exit(2);
    fclose(f);
    // Allows the present size plus 64 KiB, counting 4096 bytes to a page: 50000 pages give
    // 204800000 + 65536 bytes. Small allocations, such as the error stack's, can still succeed.
    limit.rlim_cur = pages * 4096 + 64 * 1024;
    setrlimit(RLIMIT_AS, &limit);
    // The first launches may reuse stacks that glibc keeps from joined
    // threads; keep launching (without joining) until one needs new memory.
    error_stack_t *e = nullptr;
    thread_t *u = nullptr;
    for (int i = 0; i < 16 && e == nullptr; i++)
      e = rs_wrap_thread_launch(nullptr, nullptr, &u, idle, nullptr, "capped");
    // The failing launch must also set u back to null, since earlier launches may have stored a
    // thread there. The tests for null come first so that the es_ calls never see a null stack.
    bool ok = u == nullptr && e != nullptr && es_get_code(e) == 50010 && es_count(e) == 3 &&
              !strcmp(es_message(e, 0), "Internal reference #A417BACD.") &&
              !strcmp(es_message(e, 1), "Out of memory or other system resources.") &&
              !strcmp(es_message(e, 2), "Error launching thread.");
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal shows as 1000 plus the signal number, which no exit code can reach.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status));
#endif
  rs_thread_package_finalise();
}

TEST(RsWrapCreationTest, SmallHelpers) {
  // The digest that the check must accept for "abc"; "abd" differs in a single letter and must be
  // refused.
  const unsigned char abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_TRUE(rs_wrap_md5_check("abc", 3, abc));
  EXPECT_FALSE(rs_wrap_md5_check("abd", 3, abc));
  // Nothing has asked this process to terminate, so there is no error to return.
  EXPECT_EQ(rs_wrap_check_terminate(), nullptr);
  void *p = rs_wrap_malloc(100);
  ASSERT_NE(p, nullptr);
  rs_wrap_free(p);
}

}  // namespace
