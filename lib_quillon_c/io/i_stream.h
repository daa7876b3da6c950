// i_stream: the runtime's character reader for hand-written parsers.
//
// Any source (memory block, text, rope, file, another input stream) is read
// through a reader function as a sequence of characters with one character
// of look-ahead; the stream keeps line and column numbers (both from 1) and
// can record up to IS_MAXMS messages tied to the place where they were
// raised.  The end of input is no failure: is_peek gives 256 and is_char the
// end-of-input character (0 unless set).  Misuse is an assertion.
// One thread at a time; nothing is locked.
#ifndef LIB_QUILLON_C_I_STREAM_H
#define LIB_QUILLON_C_I_STREAM_H

#include <stdint.h>

struct file_t;
struct o_stream_t;
struct rope_t;

#define IS_MAXMS 20
#define IS_END 256  // what a reader and is_peek answer at the end of input

#define I_STREAM_MAGIC1 0xE9B6B060u
#define I_STREAM_MAGIC2 0x8A0014FAu

// Reader actions.
enum {
  IS_ACTION_CHAR = 67,     // 'C': argument = position; answer 0..255 or IS_END
  IS_ACTION_MESSAGE = 89,  // 'Y': argument = (uintptr_t) message text
  IS_ACTION_NOTIFY = 122,  // 'z': argument = caller's notice; answer 0
};

typedef int (*is_reader_fn)(void *context, int action, uintptr_t argument);

typedef struct is_message_t {
  uint64_t line;
  uint64_t column;
  uint64_t position;
  rope_t *text;
} is_message_t;

typedef struct i_stream_t {
  uint32_t magic1;
  uint8_t attached;
  is_reader_fn reader;
  void *context;
  int eof_char;
  int64_t limit;  // characters the source holds, -1 for no limit
  uint64_t position;
  uint64_t line;
  uint64_t column;
  uint8_t fetched;
  uint8_t current;
  uint8_t at_end;
  uint64_t message_count;
  uint8_t messages_dropped;
  is_message_t *messages[IS_MAXMS];  // message n is messages[n - 1]
  o_stream_t *echo;
  uint32_t magic2;
} i_stream_t;

i_stream_t *is_new(void);
void is_free(i_stream_t *stream);
void is_check(const i_stream_t *stream);

void is_att(i_stream_t *stream, void *context, is_reader_fn reader, int64_t limit);
void is_att_block(i_stream_t *stream, const void *data, uint64_t length);
void is_att_str(i_stream_t *stream, const char *text);
void is_att_rope(i_stream_t *stream, const rope_t *rope);  // the rope must outlive the reading
void is_att_file(i_stream_t *stream, file_t *file);
void is_att_stream(i_stream_t *stream, i_stream_t *inner);

// The runtime's readers.
int is_fnb(void *context, int action, uintptr_t argument);  // memory block
int is_fnf(void *context, int action, uintptr_t argument);  // file_t
int is_fni(void *context, int action, uintptr_t argument);  // inner i_stream_t

int is_char(i_stream_t *stream);  // current character, eof_char at the end
int is_peek(i_stream_t *stream);  // current character, IS_END at the end
bool is_eof(i_stream_t *stream);
void is_advance(i_stream_t *stream);
int is_getc(i_stream_t *stream);         // current, then advances
int is_next(i_stream_t *stream);         // advances, then current or IS_END
int is_advance_char(i_stream_t *stream); // advances, then current or eof_char
bool is_at_space(i_stream_t *stream);      // ' ' or '\n'
bool is_at_separator(i_stream_t *stream);  // the same, or the end
bool is_at_word_end(i_stream_t *stream);   // same as is_at_separator

uint64_t is_get_line(const i_stream_t *stream);
uint64_t is_get_column(const i_stream_t *stream);
uint64_t is_get_position(const i_stream_t *stream);
int is_get_eof_char(const i_stream_t *stream);
int is_set_eof_char(i_stream_t *stream, int value);  // -> previous value

void is_message(i_stream_t *stream, const char *text);
uint64_t is_message_count(const i_stream_t *stream);
const is_message_t *is_gms(const i_stream_t *stream, uint64_t number);  // 1..IS_MAXMS
void is_drm(i_stream_t *stream);

void is_con(i_stream_t *stream, o_stream_t *output);
void is_dis(i_stream_t *stream, o_stream_t *output);
bool is_is_connected(const i_stream_t *stream, const o_stream_t *output);
void is_notify(i_stream_t *stream, uintptr_t argument);

#endif
