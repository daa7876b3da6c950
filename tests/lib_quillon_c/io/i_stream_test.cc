// Input streams: look-ahead, line and column, the end-of-input character,
// recorded messages, echo, and every source kind (block, text, rope, file,
// nested stream) read the same way.
#include "lib_quillon_c/io/i_stream.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/support/logs_test_util.h"

namespace {

// Reads the whole stream, recording (char, line, column, position) before
// each character.
std::string trace(i_stream_t *s) {
  std::string out;
  while (!is_eof(s)) {
    char buf[64];
    // A newline prints as '$' so that the whole trace stays on one line. The place is read before
    // is_advance, so the first character of "x y" gives "x1.1@0 ": lines and columns count from 1,
    // positions from 0.
    snprintf(buf, sizeof buf, "%c%lu.%lu@%lu ", is_char(s) == '\n' ? '$' : is_char(s),
             (unsigned long)is_get_line(s), (unsigned long)is_get_column(s),
             (unsigned long)is_get_position(s));
    out += buf;
    is_advance(s);
  }
  return out;
}

TEST(IStream, EmptyBlock) {
  i_stream_t *s = is_new();
  is_att_block(s, "", 0);
  EXPECT_TRUE(is_eof(s));
  // The look-ahead tells the end apart from data by IS_END, while is_char gives the end-of-input
  // character, which is 0 until it is set.
  EXPECT_EQ(is_peek(s), IS_END);
  EXPECT_EQ(is_char(s), 0);
  // Advancing at the end is allowed and leaves the position where it is.
  is_advance(s);
  EXPECT_EQ(is_get_position(s), 0u);
  // The end of input counts as a separator but not as white space.
  EXPECT_TRUE(is_at_separator(s));
  EXPECT_FALSE(is_at_space(s));
  is_free(s);
  // Nothing attached reads as an empty input.
  s = is_new();
  EXPECT_TRUE(is_eof(s));
  is_free(s);
}

TEST(IStream, LinesColumnsAndLookAhead) {
  i_stream_t *s = is_new();
  // Positions are a=0, b=1, newline=2, c=3, so the end is at 4.
  is_att_str(s, "ab\nc");
  EXPECT_EQ(is_peek(s), 'a');
  EXPECT_EQ(is_peek(s), 'a');  // look-ahead does not consume
  // is_next steps first and returns the new look-ahead, here 'b'. is_getc returns the current
  // character and then steps, so it gives the same 'b' and leaves the newline next.
  EXPECT_EQ(is_next(s), 'b');
  EXPECT_EQ(is_getc(s), 'b');
  EXPECT_TRUE(is_at_space(s));
  is_advance(s);
  EXPECT_EQ(is_get_line(s), 2u);
  EXPECT_EQ(is_get_column(s), 1u);
  EXPECT_EQ(is_char(s), 'c');
  EXPECT_EQ(is_advance_char(s), 0);  // end: the end-of-input character
  EXPECT_EQ(is_next(s), IS_END);
  EXPECT_EQ(is_get_position(s), 4u);
  EXPECT_EQ(is_set_eof_char(s, ';'), 0);
  EXPECT_EQ(is_char(s), ';');  // at the end already: the new value at once
  EXPECT_EQ(is_get_eof_char(s), ';');
  // Attaching again resets everything.
  is_att_str(s, "x y");
  EXPECT_EQ(is_get_eof_char(s), 0);
  EXPECT_EQ(trace(s), "x1.1@0  1.2@1 y1.3@2 ");
  is_free(s);
}

TEST(IStream, BlockEndsAtItsLengthNotAtZero) {
  i_stream_t *s = is_new();
  // The array holds more than the attached length of 3, so reading 'c' or 'd' would show that the
  // length was ignored.
  const char data[] = {'a', 0, 'b', 'c', 'd'};
  is_att_block(s, data, 3);
  EXPECT_EQ(is_getc(s), 'a');
  EXPECT_EQ(is_getc(s), 0);  // a zero byte inside the length is a character
  EXPECT_FALSE(is_eof(s));
  EXPECT_EQ(is_getc(s), 'b');
  EXPECT_TRUE(is_eof(s));
  // The length has to be passed, as a C string would stop at the zero byte after 'p'.
  rope_t *r = rope_create_bytes("p\0q", 3);
  is_att_rope(s, r);
  EXPECT_EQ(is_getc(s), 'p');
  EXPECT_EQ(is_getc(s), 0);
  // The zero byte takes up a column like any other character: 'p' and 0 are consumed, so 'q'
  // stands in column 3.
  EXPECT_EQ(is_get_column(s), 3u);
  EXPECT_EQ(is_getc(s), 'q');
  EXPECT_TRUE(is_eof(s));
  // The rope stays with the caller, so it is destroyed here after the stream that reads it.
  is_free(s);
  rope_destroy(r);
}

TEST(IStream, EverySourceReadsAlike) {
  const char text[] = "one two\nthree\n\nfour";
  i_stream_t *s = is_new();
  is_att_str(s, text);
  // The text source gives the reference trace that the file and the nested stream must match,
  // places included.
  std::string want = trace(s);
  EXPECT_EQ(want.substr(0, 14), "o1.1@0 n1.2@1 ");

  char path[] = "/tmp/i_stream_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // sizeof counts the terminating zero, which must stay out of the file or the trace would end
  // with an extra character.
  ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
  close(fd);
  for (uint32_t hint : {FILE_BUFFERED, FILE_UNBUFFERED}) {
    file_t *f = nullptr;
    ASSERT_EQ(file_open(&f, path, FILE_RDONLY | FILE_BINARY | hint), nullptr);
    is_att_file(s, f);
    EXPECT_EQ(trace(s), want);
    // The test closes the file itself. The stream stays attached to it until the next attach, and
    // nothing is read in between.
    es_free(file_close(f));
  }
  unlink(path);

  i_stream_t *inner = is_new();
  is_att_str(inner, text);
  is_att_stream(s, inner);
  // Outer and inner stay in step.
  EXPECT_EQ(is_getc(s), 'o');
  EXPECT_EQ(is_char(inner), 'o');  // the inner one moves when the outer fetches again
  // Looking at the outer stream makes it fetch its second character, and this moves the inner one
  // from 'o' to 'n'.
  EXPECT_EQ(is_char(s), 'n');
  EXPECT_EQ(is_char(inner), 'n');
  // A message on the outer stream is handed on to the inner one, which records it at its own
  // place, column 2 after the 'o'.
  is_message(s, "nested");
  EXPECT_EQ(is_message_count(inner), 1u);
  EXPECT_EQ(is_gms(inner, 1)->column, 2u);
  // The inner stream has already been read past its start, so it is attached again before the full
  // trace is compared.
  is_att_str(inner, text);
  is_att_stream(s, inner);
  EXPECT_EQ(trace(s), want);
  EXPECT_TRUE(is_eof(inner));
  is_free(s);
  is_free(inner);
}

TEST(IStream, MessagesRecordTheirPlace) {
  i_stream_t *s = is_new();
  is_att_str(s, "ab\ncd");
  is_advance(s);
  is_message(s, "first");
  is_advance(s);
  is_advance(s);
  is_advance(s);
  is_message(s, "second");
  EXPECT_EQ(is_message_count(s), 2u);
  const is_message_t *m = is_gms(s, 1);
  EXPECT_EQ(m->line, 1u);
  EXPECT_EQ(m->column, 2u);
  EXPECT_EQ(m->position, 1u);
  EXPECT_STREQ(rope_str(m->text), "first");
  m = is_gms(s, 2);
  EXPECT_EQ(m->line, 2u);
  EXPECT_EQ(m->column, 2u);
  EXPECT_EQ(m->position, 4u);
  // With the first two this makes 25 messages. The count goes on past the 20 that can be read
  // back, so number 21 is refused for the storage limit and 26 for exceeding the count.
  for (int i = 3; i <= 25; ++i) is_message(s, "more");
  EXPECT_EQ(is_message_count(s), 25u);
  EXPECT_NE(is_gms(s, 20), nullptr);
  EXPECT_TRUE(asserts_with([&] { is_gms(s, 21); },
                           "is_gms: Message number is not in [1,IS_MAXMS]."));
  EXPECT_TRUE(asserts_with([&] { is_gms(s, 26); }, "is_gms: Message number is not in [1,n]."));
  EXPECT_TRUE(asserts_with([&] { is_gms(s, 0); }, "is_gms: Message number is not in [1,n]."));
  EXPECT_TRUE(asserts_with([&] { is_drm(s); }, "is_drm: At least one message present."));
  // Messages can be disabled only while there are none, and attaching again clears the 25 from
  // before.
  is_att_str(s, "x");
  is_drm(s);
  is_message(s, "not kept");
  // With messages disabled the count still rises, but the record cannot be read back.
  EXPECT_EQ(is_message_count(s), 1u);
  EXPECT_TRUE(asserts_with([&] { is_gms(s, 1); }, "is_gms: Messages are disabled."));
  is_free(s);
}

// A reader that counts what it is asked.
struct counting_reader {
  std::string data;
  int notices = 0;
  uintptr_t last_notice = 0;
  std::string messages;
};

int count_reader(void *context, int action, uintptr_t argument) {
  counting_reader *r = (counting_reader *)context;
  // For this action the argument is the position to read. The cast keeps bytes above 127 from
  // turning negative where char is signed.
  if (action == IS_ACTION_CHAR) return argument < r->data.size() ? (unsigned char)r->data[argument] : IS_END;
  // Here the same integer argument carries a pointer to the message text.
  if (action == IS_ACTION_MESSAGE) r->messages += (const char *)argument;
  if (action == IS_ACTION_NOTIFY) {
    ++r->notices;
    r->last_notice = argument;
  }
  return 0;
}

TEST(IStream, OwnReaderEchoAndNotices) {
  counting_reader reader;
  reader.data = "hello";
  i_stream_t *s = is_new();
  is_att(s, &reader, count_reader, -1);  // the reader reports the end
  rope_t *echoed = rope_create_str(nullptr);
  o_stream_t *echo = os_new();
  os_att_rope(echo, echoed);
  is_con(s, echo);
  EXPECT_TRUE(is_is_connected(s, echo));
  EXPECT_TRUE(asserts_with([&] { is_con(s, echo); },
                           "is_con: An output stream is already connected."));
  while (!is_eof(s)) is_advance(s);
  // The echo passes through an output stream, so it is flushed before the rope is compared.
  os_flush(echo);
  EXPECT_STREQ(rope_str(echoed), "hello");
  is_message(s, "oops");
  EXPECT_EQ(reader.messages, "oops");
  is_notify(s, 77);
  EXPECT_EQ(reader.notices, 1);
  EXPECT_EQ(reader.last_notice, 77u);
  o_stream_t *other = os_new();
  EXPECT_TRUE(asserts_with([&] { is_dis(s, other); }, "is_dis: Output stream is not connected."));
  // Disconnecting comes before os_free(echo), so the input stream holds no freed output stream.
  is_dis(s, echo);
  EXPECT_FALSE(is_is_connected(s, echo));
  EXPECT_TRUE(asserts_with([&] { is_att(s, nullptr, nullptr, 0); },
                           "is_att: Function pointer is NULL!"));
  EXPECT_TRUE(asserts_with([] { is_fnb((void *)"x", 1, 0); }, "is_fnb: Bad action."));
  EXPECT_TRUE(asserts_with([] { is_fni(nullptr, 2, 0); }, "is_fni: Bad action."));
  is_free(s);
  os_free(echo);
  os_free(other);
  rope_destroy(echoed);
}

}  // namespace
