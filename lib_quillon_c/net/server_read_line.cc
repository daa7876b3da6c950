// server_read_line: bounded line reading for text protocols.
#include "lib_quillon_c/net/server_read_line.h"

#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// The next byte, or IS_END.
int next(i_stream_t *input) {
  int c = is_peek(input);
  if (c != IS_END) is_advance(input);
  return c;
}

bool blank(int c) { return c == ' ' || c == '\t'; }

}  // namespace

// The result tells the two empty cases apart: a blank line gives true, the end of input false.
// Characters read before an end without a line feed are discarded.
bool server_read_line(i_stream_t *input, rope_t *line) {
  rope_clear(line);
  for (;;) {
    int c = next(input);
    if (c == IS_END) {
      rope_clear(line);
      return false;
    }
    if (c == '\n') break;
    if (c == 255) {
      // A telnet command: the option verbs take one more byte.
      int verb = next(input);
      // The bytes 255 253 1 are dropped as three, 255 241 as two.
      if (verb >= 251 && verb <= 254) next(input);
      if (verb == IS_END) {
        rope_clear(line);
        return false;
      }
      continue;
    }
    if (c >= 32 && c <= 126 && rope_length(line) < SERVER_LINE_MAX) rope_append_char(line, c);
  }
  // Trimming follows the length limit, so leading blanks count towards SERVER_LINE_MAX. For "  ab
  // " start becomes 2 and end 4, leaving "ab".
  uint64_t start = 0, end = rope_length(line);
  while (start < end && blank(rope_byte_at(line, start))) ++start;
  while (end > start && blank(rope_byte_at(line, end - 1))) --end;
  if (start == end) {
    rope_clear(line);
    return true;
  }
  rope_t *trimmed = rope_substring(line, start, end - start);
  rope_copy(line, trimmed);
  rope_destroy(trimmed);
  return true;
}
