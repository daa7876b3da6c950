// Background reader and writer: overlapped transfers of a file in pieces,
// short reads, end of file, errors that end the worker, and destruction in
// every state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/io/read_thread.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/write_thread.h"

namespace {

class BackgroundTest : public ::testing::Test {
 protected:
  // The thread package is up before a test creates a worker and is finalised after the test has
  // destroyed it. The process id and test name in the path keep parallel runs from sharing a file.
  void SetUp() override {
    rs_thread_package_init();
    path_ = "/tmp/qtest_bg_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    unlink(path_.c_str());
    rs_thread_package_finalise();
  }
  // A failed open is recorded but does not stop the test, and f is still returned. The caller
  // closes the file.
  file_t *open_file(uint32_t flags) {
    file_t *f = nullptr;
    error_stack_t *e = file_open(&f, path_.c_str(), flags);
    EXPECT_EQ(e, nullptr) << (e ? es_text(e, ES_LAYOUT_LINE) : "");
    return f;
  }
  std::string path_;
};

TEST_F(BackgroundTest, WriteBehindThenReadAheadInPieces) {
  std::vector<std::string> pieces;
  // The lengths run from 1000 to 1703 in steps of 37 and each piece has its own letter, so a lost,
  // repeated or swapped piece changes the text read back.
  for (int i = 0; i < 20; i++) pieces.push_back(std::string(1000 + i * 37, static_cast<char>('a' + i)));
  file_t *out = open_file(FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
  write_thread_t *w = nullptr;
  ASSERT_EQ(write_thread_create(&w, nullptr, out), nullptr);
  for (const auto &p : pieces) {
    write_thread_write(w, p.data(), p.size());
    // The size is that of the piece just handed over, and must hold whether or not the worker has
    // already written it.
    EXPECT_EQ(write_thread_pending_size(w), p.size());
    // Each transfer is waited for before the next write, and its error, if any, is collected here.
    EXPECT_EQ(write_thread_wait(w), nullptr);
  }
  // The worker goes before the file it writes to is closed.
  write_thread_destroy(w);
  ASSERT_EQ(file_close(out), nullptr);

  std::string all;
  for (const auto &p : pieces) all += p;
  file_t *in = open_file(FILE_RDONLY | FILE_BINARY);
  read_thread_t *r = nullptr;
  ASSERT_EQ(read_thread_create(&r, nullptr, in), nullptr);
  std::string back;
  std::vector<char> buffer(4096);
  bool eof = false;
  // The 27030 bytes arrive in loads of up to 4096, each load paired with one wait. The pass that
  // finds the end brings no bytes, so appending its result changes nothing.
  while (!eof) {
    read_thread_load(r, buffer.data(), buffer.size());
    uint64_t got = 0;
    ASSERT_EQ(read_thread_wait(r, &got, &eof), nullptr);
    back.append(buffer.data(), got);
  }
  EXPECT_EQ(back, all);
  core_capture capture;
  // End of file is final for this reader, so callers must watch the flag and stop loading.
  read_thread_load(r, buffer.data(), buffer.size());
  EXPECT_TRUE(capture.asserted("Attempt to load after reaching EOF."));
  read_thread_destroy(r);
  ASSERT_EQ(file_close(in), nullptr);
}

TEST_F(BackgroundTest, ShortReadsContinueFromThePosition) {
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  close(fd);
  file_t *in = open_file(FILE_RDONLY | FILE_BINARY);
  read_thread_t *r = nullptr;
  ASSERT_EQ(read_thread_create(&r, nullptr, in), nullptr);
  char buffer[8];
  uint64_t got = 0;
  // Starts as true so that the false below proves the wait sets it.
  bool eof = true;
  read_thread_load(r, buffer, 8);
  ASSERT_EQ(read_thread_wait(r, &got, &eof), nullptr);
  EXPECT_EQ(got, 8u);
  EXPECT_FALSE(eof);
  read_thread_load(r, buffer, 8);
  ASSERT_EQ(read_thread_wait(r, &got, &eof), nullptr);
  EXPECT_EQ(std::string(buffer, got), "89");  // fewer than asked, still usable
  EXPECT_FALSE(eof);
  // The 10 bytes come as 8, 2 and 0. The short second read is not yet the end; only the read that
  // gets nothing reports it.
  read_thread_load(r, buffer, 8);
  ASSERT_EQ(read_thread_wait(r, &got, &eof), nullptr);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(eof);
  read_thread_destroy(r);
  file_close(in);
}

TEST_F(BackgroundTest, ErrorsEndTheWorker) {
  // Creates the empty file, which the open without FILE_CREATE below needs.
  file_t *readonly = open_file(FILE_RDWR | FILE_CREATE | FILE_BINARY);
  file_close(readonly);
  file_t *in = open_file(FILE_RDONLY | FILE_BINARY);  // writing to it fails
  write_thread_t *w = nullptr;
  ASSERT_EQ(write_thread_create(&w, nullptr, in), nullptr);
  write_thread_write(w, "data", 4);
  // The failure happens in the worker, so it surfaces at the wait and not at the write. The caller
  // frees the error stack.
  error_stack_t *e = write_thread_wait(w);
  ASSERT_NE(e, nullptr);
  es_free(e);
  EXPECT_EQ(write_thread_wait(w), nullptr);  // in error: returns at once
  core_capture capture;
  // Once a write has failed, handing over another piece is a misuse and asserts.
  write_thread_write(w, "more", 4);
  EXPECT_TRUE(capture.asserted("write_thread_write: Attempt to write when thread is in error."));
  write_thread_destroy(w);
  file_close(in);

  file_t *out = open_file(FILE_WRONLY | FILE_BINARY);  // reading from it fails
  read_thread_t *r = nullptr;
  ASSERT_EQ(read_thread_create(&r, nullptr, out), nullptr);
  char buffer[4];
  read_thread_load(r, buffer, sizeof buffer);
  // Starts at 9 to show that a failed read sets the count to 0.
  uint64_t got = 9;
  // The end-of-file flag may be left out by passing null.
  e = read_thread_wait(r, &got, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(es_message(e, es_count(e) - 1)), "Error reading from file \"" + path_ + "\".");
  EXPECT_EQ(got, 0u);
  es_free(e);
  // Clears the write side's text, so the next match can come only from the reader.
  capture.clear();
  read_thread_load(r, buffer, sizeof buffer);
  EXPECT_TRUE(capture.asserted("Attempt to load when thread is in error."));
  // A worker that ended in error still has to be destroyed.
  read_thread_destroy(r);
  file_close(out);
}

TEST_F(BackgroundTest, DestroyWithoutWorkAndChecks) {
  write_thread_t *w = nullptr;
  // A null file is accepted here because no piece is ever handed over.
  ASSERT_EQ(write_thread_create(&w, nullptr, nullptr), nullptr);
  write_thread_destroy(w);  // never received a buffer: nothing written
  core_capture capture;
  // The check reports a null thread through the assertion and returns, so the test can go on to
  // the reader's check.
  write_thread_check(nullptr);
  EXPECT_TRUE(capture.asserted("write_thread_check: Thread is NULL."));
  read_thread_check(nullptr);
  EXPECT_TRUE(capture.asserted("Thread is NULL."));
}

}  // namespace
