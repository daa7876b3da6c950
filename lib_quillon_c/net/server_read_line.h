// server_read_line: the generic server's line reader for text protocols:
// one line of printable ASCII from an input stream, telnet option triples
// dropped, blanks at both ends removed. The line is bounded: characters
// past SERVER_LINE_MAX are dropped until the line feed, so a peer that
// never ends its line cannot grow it.
#pragma once

#include <cstdint>

struct i_stream_t;
struct rope_t;

enum : uint64_t { SERVER_LINE_MAX = 1024 };

// True at a line feed with the line in *line; false at the end of input
// (the line is then empty).
bool server_read_line(i_stream_t *input, rope_t *line);
