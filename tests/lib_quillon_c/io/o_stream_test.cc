// Output streams: byte order through the staging buffer, fan-out in
// attachment order, the stack and heap formatting paths, rope capture, file
// sinks, and whole lines from concurrent writers.
#include "lib_quillon_c/io/o_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// A sink that keeps each write call as its own element, so a test can see how the bytes were
// grouped as well as their order. Its address is the object given to os_att and comes back as the
// first argument of the callbacks.
struct recorder {
  std::vector<std::string> writes;
  int flushes = 0;
  std::string all() const {
    std::string s;
    for (const auto &w : writes) s += w;
    return s;
  }
  static void write(void *o, const void *b, uint64_t n) {
    // The bytes are copied, so the record does not depend on the caller's memory after the call.
    static_cast<recorder *>(o)->writes.emplace_back(static_cast<const char *>(b), n);
  }
  static void flush(void *o) { ++static_cast<recorder *>(o)->flushes; }
};

TEST(OStream, BufferKeepsByteOrder) {
  o_stream_t *s = os_new();
  recorder r;
  os_att(s, &r, recorder::write, recorder::flush);
  os_buf(s, 8);
  // 3 + 3 = 6 bytes fit in the buffer of 8, so the sink sees nothing yet.
  os_write_string(s, "abc");
  os_write_string(s, "def");
  EXPECT_TRUE(r.writes.empty());
  os_write_string(s, "0123456789");  // larger than the buffer: drains, then goes direct
  EXPECT_EQ(r.writes, (std::vector<std::string>{"abcdef", "0123456789"}));
  os_write_line(s, "xy");
  // The number goes out high byte first whatever the host's order, so 0x41 to 0x44 read as ABCD.
  os_write_u32(s, 0x41424344);
  os_flush(s);
  EXPECT_EQ(r.all(), "abcdef0123456789xy\nABCD");
  EXPECT_EQ(r.flushes, 1);
  // 6 + 10 + 3 + 4 = 23: the newline from os_write_line counts as well.
  EXPECT_EQ(os_count(s), 23u);
  os_free(s);
}

TEST(OStream, NoSinksOnlyCounts) {
  o_stream_t *s = os_new();
  os_printf(s, "%d", 12345);
  os_write(s, "xyz", 3);
  // Five digits and three letters are counted although no sink receives them.
  EXPECT_EQ(os_count(s), 8u);
  os_flush(s);
  os_free(s);
}

TEST(OStream, StackAndHeapFormatting) {
  o_stream_t *s = os_new();
  rope_t *r = rope_create_sized(0);
  os_att_rope(s, r);
  // 1023 characters and their terminator fill 1024 bytes exactly, and 1024 characters need one
  // more, so the pair tests both sides of that size.
  for (size_t n : {1u, 1023u, 1024u, 5000u}) {
    std::string text(n, 'q');
    rope_clear(r);
    os_printf(s, "%s", text.c_str());
    EXPECT_EQ(std::string(rope_str(r), rope_length(r)), text) << n;
  }
  rope_clear(r);
  os_printf_str(s, "<%s>", "inner");
  // Only the line form adds a newline; an empty argument leaves the brackets with nothing between
  // them.
  os_printf_str_line(s, "[%s]", "");
  EXPECT_STREQ(rope_str(r), "<inner>[]\n");
  // Detached before the rope is destroyed, so the stream does not keep a pointer to a dead sink.
  os_det(s, r);
  rope_destroy(r);
  os_free(s);
}

TEST(OStream, FanOutDetachAndCapture) {
  o_stream_t *s = os_new();
  recorder a, b;
  // A sink may have no flush callback.
  os_att(s, &a, recorder::write, nullptr);
  os_att(s, &b, recorder::write, recorder::flush);
  os_write_string(s, "one");
  os_det(s, &a);
  os_write_string(s, "two");
  EXPECT_EQ(a.all(), "one");
  EXPECT_EQ(b.all(), "onetwo");

  rope_t *catcher = rope_create_sized(0), *out = rope_create_sized(0);
  os_att_rope(s, catcher);
  os_write_string(s, "captured");
  // Moves the text rather than copying it: the rope is emptied but stays attached, so "again" is
  // then alone in it.
  os_get_rope_data(s, catcher, out);
  EXPECT_STREQ(rope_str(out), "captured");
  EXPECT_TRUE(rope_is_empty(catcher));
  os_write_string(s, "again");
  EXPECT_STREQ(rope_str(catcher), "again");

  // A stream as the sink of another.
  o_stream_t *outer = os_new();
  // The inner stream is the sink object here, so a write or flush on outer passes through s to its
  // own sinks.
  os_att(outer, s, os_sink_write, os_sink_flush);
  os_write_string(outer, "!");
  os_flush(outer);
  // Taking the captured text out of the rope does not withhold it from b, which has received every
  // piece since it was attached.
  EXPECT_EQ(b.all(), "onetwocapturedagain!");
  EXPECT_EQ(b.flushes, 1);
  // Freed from the outside in: outer refers to s, and s refers to the two recorders and the rope.
  os_free(outer);
  os_free(s);
  rope_destroy(catcher);
  rope_destroy(out);
}

TEST(OStream, FileSink) {
  char path[] = "/tmp/o_stream_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp only reserves a unique name; file_open then opens the path afresh.
  close(fd);
  file_t *f = nullptr;
  error_stack_t *e = file_open(&f, path, FILE_TRUNC | FILE_CREATE | FILE_WRONLY | FILE_BINARY);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  o_stream_t *s = os_new();
  os_buf(s, 64);
  os_att_file(s, f);
  os_printf(s, "line %d\n", 1);
  os_write_line(s, "line 2");
  // The two lines make 14 bytes and still fit in the 64-byte buffer, so the flush is what sends
  // them to the file. It has to come while the file is open.
  os_flush(s);
  os_free(s);
  ASSERT_EQ(file_close(f), nullptr);
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "line 1\nline 2\n");
  unlink(path);
}

TEST(OStream, ConcurrentLinesDoNotInterleave) {
  o_stream_t *s = os_new();
  rope_t *r = rope_create_sized(0);
  os_att_rope(s, r);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s, t] {
      // Each thread repeats a letter of its own, so a line torn by another writer shows as mixed
      // letters or a wrong length.
      std::string line(50, (char)('a' + t));
      for (int i = 0; i < 500; ++i) os_write_line(s, line.c_str());
    });
  }
  for (auto &th : threads) th.join();
  std::istringstream lines(std::string(rope_str(r), rope_length(r)));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, std::string(50, line[0]));
    ++count;
  }
  // 4 threads of 500 lines; the total catches lost lines that the check of each line cannot see.
  EXPECT_EQ(count, 2000);
  os_free(s);
  rope_destroy(r);
}

TEST(OStream, MisuseAsserts) {
  core_capture capture;
  o_stream_t *s = os_new();
  recorder r;
  os_buf(s, 4);
  // The stream is already buffered, so this second call asserts. The capture gathers the whole
  // report, which is why the message and the file name can be looked up separately.
  os_buf(s, 4);
  EXPECT_TRUE(capture.asserted("os_buf: Arg is already buffered."));
  EXPECT_TRUE(capture.asserted("Filename = \"lib_quillon_c/o_stream\""));
  os_att(s, s, os_sink_write, nullptr);
  EXPECT_TRUE(capture.asserted("os_att: Attempted to connect an output stream to itself."));
  os_det(s, &r);
  EXPECT_TRUE(capture.asserted("os_det: Argument object is not attached."));
  rope_t *a = rope_create_sized(0), *full = rope_create_str("x");
  os_get_rope_data(s, a, full);
  EXPECT_TRUE(capture.asserted("os_get_rope_data: Rope is not attached to output stream!"));
  os_att_rope(s, a);
  // The same call as before with the rope now attached, so the complaint is about the destination,
  // which holds "x".
  os_get_rope_data(s, a, full);
  EXPECT_TRUE(capture.asserted("os_get_rope_data: Dest rope isn't empty!"));
  os_free(s);
  rope_destroy(a);
  rope_destroy(full);
}

}  // namespace
