// simple_file: open, seek, write, truncation and filler text against the
// file as the system sees it.
#include "lib_quillon_c/store/simple_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cstring>

#include "lib_quillon_c/support/files_assert_catch.h"
#include "lib_quillon_c/store/store_test_util.h"

namespace {

// Exercises the simple_file calls on real files in a fresh temporary directory per test, then
// reads the result back through separate stream and stat helpers, so a wrong size or byte is not
// hidden by the code under test. A context goes through initialize, open, use, close and finalize,
// while create and destroy serve the heap-held one. Path-based calls need no context. The
// interrupted-write test puts a pipe end into a context instead of a file, and the last test
// provokes assertions and matches their text.
const std::string kFiller = "This constitutes rubbish bytes.\n";

TEST(SimpleFile, OpenTwiceKeepsTheFirstDescriptor) {
  store_temp_dir dir;
  simple_file_t f;
  simple_file_initialize(&f);
  ASSERT_TRUE(simple_file_open(&f, dir.file("a").c_str(), false, false));
  int fd = f.fd;
  EXPECT_FALSE(simple_file_open(&f, dir.file("b").c_str(), false, false));
  EXPECT_EQ(f.fd, fd);
  // The refused open must fail before it touches the disk, so no empty "b" is left behind.
  EXPECT_FALSE(simple_file_exists(dir.file("b").c_str()));
  EXPECT_TRUE(simple_file_close(&f));
  EXPECT_FALSE(simple_file_is_open(&f));
  simple_file_finalize(&f);
  EXPECT_EQ(f.magic1, SIMPLE_FILE_MAGIC1_FREED);
  EXPECT_EQ(f.magic2, SIMPLE_FILE_MAGIC2_FREED);
}

TEST(SimpleFile, SeekOriginsAndWrites) {
  store_temp_dir dir;
  std::string path = dir.file("s");
  simple_file_t *f = simple_file_create();
  ASSERT_TRUE(simple_file_open(f, path.c_str(), true, false));
  ASSERT_TRUE(simple_file_write(f, "abcdef", 6));
  ASSERT_TRUE(simple_file_seek(f, 0, -1));  // start
  ASSERT_TRUE(simple_file_write(f, "X", 1));
  ASSERT_TRUE(simple_file_seek(f, 0, 1));   // end
  ASSERT_TRUE(simple_file_write(f, "Z", 1));
  // Offset 2 from the start plus 1 from there gives 3, so Y replaces the 'd' of "XbcdefZ".
  ASSERT_TRUE(simple_file_seek(f, 2, -1));
  ASSERT_TRUE(simple_file_seek(f, 1, 0));   // from the current position
  ASSERT_TRUE(simple_file_write(f, "Y", 1));
  EXPECT_TRUE(simple_file_write(f, "", 0));
  EXPECT_TRUE(simple_file_flush(f));
  ASSERT_TRUE(simple_file_close(f));
  simple_file_destroy(f);
  auto bytes = store_read_file(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "XbcYefZ");
  EXPECT_EQ(simple_file_size(path.c_str()), 7u);
}

TEST(SimpleFile, TruncateNeverLengthens) {
  store_temp_dir dir;
  std::string path = dir.file("t");
  store_write_file(path, std::vector<unsigned char>(100, 'q'));
  struct {
    int64_t length;
    // The cases share one file and run in order, from longest to shortest, since a cut file does
    // not grow back. A negative length counts as 0.
    uint64_t size;
  } cases[] = {{1000, 100}, {100, 100}, {40, 40}, {-5, 0}};
  for (auto &c : cases) {
    EXPECT_TRUE(simple_file_truncate(path.c_str(), c.length));
    EXPECT_EQ(store_file_size(path), c.size) << c.length;
  }
  EXPECT_FALSE(simple_file_truncate(dir.file("missing").c_str(), 0));
  EXPECT_EQ(simple_file_size(dir.file("missing").c_str()), 0u);
}

TEST(SimpleFile, RubbishIsTheFillerInPieces) {
  store_temp_dir dir;
  std::string path = dir.file("r");
  store_write_file(path, {'h', 'i'});
  // A count of 0 leaves the two bytes alone even with the last argument true, which otherwise
  // replaces the content, as the 70000-byte result below shows.
  EXPECT_TRUE(simple_file_append_rubbish(path.c_str(), 0, true));
  EXPECT_EQ(store_file_size(path), 2u);
  ASSERT_TRUE(simple_file_append_rubbish(path.c_str(), 70000, false));
  EXPECT_EQ(store_file_size(path), 70002u);
  ASSERT_TRUE(simple_file_append_rubbish(path.c_str(), 70000, true));
  auto bytes = store_read_file(path);
  ASSERT_EQ(bytes.size(), 70000u);
  // One piece of 65536 bytes, then 4464: each starts the filler afresh.
  for (size_t i = 0; i < bytes.size(); i++) {
    // The filler is 32 bytes long, so index 65536 expects 'T' again and the last index, 69999,
    // gives 4463 % 32 = 15, an 's'.
    size_t in_piece = i < 65536 ? i : i - 65536;
    ASSERT_EQ(bytes[i], static_cast<unsigned char>(kFiller[in_piece % 32])) << i;
  }
}

TEST(SimpleFile, ExistsAndRemove) {
  store_temp_dir dir;
  std::string path = dir.file("e");
  EXPECT_FALSE(simple_file_exists(path.c_str()));
  store_write_file(path, {'x'});
  EXPECT_TRUE(simple_file_exists(path.c_str()));
  EXPECT_TRUE(simple_file_remove(path.c_str()));
  EXPECT_FALSE(simple_file_remove(path.c_str()));
}

// Must exist although empty: the default action of SIGALRM would end the process, and an ignored
// signal would not interrupt the write.
void on_alarm(int) {}

TEST(SimpleFile, InterruptedWriteIsRepeated) {
  // A pipe with no reader blocks a large write; a signal without SA_RESTART
  // interrupts it before anything moved, and the call is made again.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, nullptr);
  simple_file_t f;
  simple_file_initialize(&f);
  f.fd = fds[1];
  // Fill the pipe so the next write blocks.
  std::vector<char> big(1 << 20, 'p');
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  while (write(fds[1], big.data(), 4096) > 0) {
  }
  // Blocking mode has to return before the tested write, which would otherwise fail at once on the
  // full pipe instead of waiting.
  fcntl(fds[1], F_SETFL, 0);
  pid_t child = fork();
  if (child == 0) {
    // Drain the pipe after the writer was interrupted at least once.
    close(fds[1]);
    // The 300 ms wait outlasts the 100 ms timer, so the alarm arrives while the pipe is still
    // full.
    usleep(300000);
    std::vector<char> sink(1 << 16);
    while (read(fds[0], sink.data(), sink.size()) > 0) {
    }
    _exit(0);
  }
  struct itimerval t;
  memset(&t, 0, sizeof t);
  t.it_value.tv_usec = 100000;
  setitimer(ITIMER_REAL, &t, nullptr);
  EXPECT_TRUE(simple_file_write(&f, "after", 5));
  // Closes the last write end, which ends the child's read loop; waiting for the child before this
  // would hang.
  EXPECT_TRUE(simple_file_close(&f));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  signal(SIGALRM, SIG_DFL);
}

TEST(SimpleFile, MisuseAsserts) {
  simple_file_t f;
  simple_file_initialize(&f);
  EXPECT_NE(files_assertion_text([&] { simple_file_write(&f, "x", 1); })
                .find("simple_file_write: File context is not open."),
            std::string::npos);
  EXPECT_NE(files_assertion_text([&] { simple_file_close(&f); })
                .find("simple_file_close: File context is not open."),
            std::string::npos);
  EXPECT_NE(files_assertion_text([&] { simple_file_open(&f, nullptr, false, false); })
                .find("simple_file_open: File name is a NULL pointer."),
            std::string::npos);
  // Comes last because it spoils the context that the earlier cases share.
  f.magic2 = 0;
  EXPECT_NE(files_assertion_text([&] { simple_file_check(&f, 0); })
                .find("simple_file_check: simple_file MAG2."),
            std::string::npos);
}

}  // namespace
