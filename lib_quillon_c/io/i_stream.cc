// Input streams over memory, files and other input streams (see i_stream.h).
#include "lib_quillon_c/io/i_stream.h"

#include <string.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Whether the caller can go on after the check (an installed handler may return).
bool usable(const i_stream_t *s) {
  is_check(s);
  return s != nullptr && s->magic1 == I_STREAM_MAGIC1 && s->magic2 == I_STREAM_MAGIC2;
}

// Clears each slot after freeing it, so a second call finds nothing left to free.
void drop_messages(i_stream_t *s) {
  for (is_message_t *&m : s->messages) {
    if (m == nullptr) continue;
    rope_destroy(m->text);
    mem_free(m);
    m = nullptr;
  }
}

// Reads the character at position at most once; fetched stays set until is_advance clears it. The
// end is sticky, because is_advance returns early there and the reader is not asked again.
void fetch(i_stream_t *s) {
  if (s->fetched) return;
  s->fetched = 1;
  int c = IS_END;
  // The limit is tested before the reader is called because is_fnb does no bounds check of its
  // own. A block of 3 bytes is read at positions 0, 1 and 2; position 3 gives the end.
  if (s->attached && (s->limit < 0 || s->position < (uint64_t)s->limit))
    c = s->reader(s->context, IS_ACTION_CHAR, (uintptr_t)s->position);
  if (c < 0 || c > 255) {
    s->current = (uint8_t)s->eof_char;
    s->at_end = 1;
    return;
  }
  s->current = (uint8_t)c;
  s->at_end = 0;
  // Echoing happens on the fetch, not on the advance, so repeated peeks write a character once.
  // The look-ahead character is therefore already in the output before it is consumed.
  if (s->echo != nullptr) os_write(s->echo, &s->current, 1);
}

}  // namespace

void is_check(const i_stream_t *s) {
  if (s == nullptr) {
    RS_FAIL("is_check: NULL.");
    return;
  }
  RS_ASSERT(s->magic1 == I_STREAM_MAGIC1, "is_check: MAG1.");
  RS_ASSERT(s->magic2 == I_STREAM_MAGIC2, "is_check: MAG2.");
}

i_stream_t *is_new(void) {
  i_stream_t *s = (i_stream_t *)mem_calloc(sizeof(i_stream_t));
  s->magic1 = I_STREAM_MAGIC1;
  s->limit = -1;
  s->line = 1;
  s->column = 1;
  s->magic2 = I_STREAM_MAGIC2;
  return s;
}

void is_free(i_stream_t *s) {
  if (!usable(s)) return;
  if (!s->messages_dropped) drop_messages(s);
  s->magic1 = 0;
  s->magic2 = 0;
  mem_free(s);
}

void is_att(i_stream_t *s, void *context, is_reader_fn reader, int64_t limit) {
  if (!usable(s)) return;
  if (reader == nullptr) {
    RS_FAIL("is_att: Function pointer is NULL!");
    return;
  }
  // Old messages must go before message_count is reset, or their slots would be overwritten
  // without being freed. Attaching also undoes is_drm, is_con and is_set_eof_char, so those calls
  // belong after it.
  drop_messages(s);
  s->attached = 1;
  s->reader = reader;
  s->context = context;
  s->limit = limit;
  s->eof_char = 0;
  s->position = 0;
  s->line = 1;
  s->column = 1;
  s->fetched = 0;
  s->current = 0;
  s->at_end = 0;
  s->message_count = 0;
  s->messages_dropped = 0;
  s->echo = nullptr;
}

// The stream keeps the pointer and copies nothing, so the block must stay valid while it is read.
void is_att_block(i_stream_t *s, const void *data, uint64_t length) {
  is_att(s, (void *)data, is_fnb, (int64_t)length);
}

void is_att_str(i_stream_t *s, const char *text) {
  is_att(s, (void *)text, is_fnb, (int64_t)strlen(text));
}

void is_att_rope(i_stream_t *s, const rope_t *rope) {
  is_att(s, rope_data(rope), is_fnb, (int64_t)rope_length(rope));
}

void is_att_file(i_stream_t *s, file_t *file) { is_att(s, file, is_fnf, -1); }

void is_att_stream(i_stream_t *s, i_stream_t *inner) { is_att(s, inner, is_fni, -1); }

int is_fnb(void *context, int action, uintptr_t argument) {
  if (action == IS_ACTION_CHAR) return ((const unsigned char *)context)[argument];
  if (action == IS_ACTION_MESSAGE || action == IS_ACTION_NOTIFY) return 0;
  RS_FAIL("is_fnb: Bad action.");
  return IS_END;
}

int is_fnf(void *context, int action, uintptr_t) {
  if (action == IS_ACTION_CHAR) {
    int c = -1;
    // Reads on from the file's current position and takes no notice of the requested one. A read
    // error is freed and becomes IS_END, so the parser sees it as the end of input.
    error_stack_t *es = file_read_char((file_t *)context, &c);
    es_free(es);
    return (es != nullptr || c < 0 || c > 255) ? IS_END : c;
  }
  if (action == IS_ACTION_MESSAGE || action == IS_ACTION_NOTIFY) return 0;
  RS_FAIL("is_fnf: Bad action.");
  return IS_END;
}

int is_fni(void *context, int action, uintptr_t argument) {
  i_stream_t *inner = (i_stream_t *)context;
  if (action == IS_ACTION_CHAR) {
    // The outer stream asks once per position, so the inner one is advanced just before each
    // character but the first. With the inner stream at 'b' of "abc", position 0 peeks 'b' and
    // position 1 advances and peeks 'c'. The outer look-ahead thus stays unconsumed in the inner
    // stream.
    if (argument != 0) is_advance(inner);
    return is_peek(inner);
  }
  if (action == IS_ACTION_MESSAGE) {
    is_message(inner, (const char *)argument);
    return 0;
  }
  if (action == IS_ACTION_NOTIFY) return 0;
  RS_FAIL("is_fni: Bad action.");
  return IS_END;
}

// With the default end character a zero byte and the end look the same here; is_peek and is_eof
// tell them apart.
int is_char(i_stream_t *s) {
  if (!usable(s)) return 0;
  fetch(s);
  return s->at_end ? s->eof_char : s->current;
}

int is_peek(i_stream_t *s) {
  if (!usable(s)) return IS_END;
  fetch(s);
  return s->at_end ? IS_END : s->current;
}

bool is_eof(i_stream_t *s) {
  if (!usable(s)) return true;
  fetch(s);
  return s->at_end;
}

void is_advance(i_stream_t *s) {
  if (!usable(s)) return;
  fetch(s);
  if (s->at_end) return;
  ++s->position;
  if (s->current == '\n') {
    ++s->line;
    s->column = 1;
  } else {
    ++s->column;
  }
  s->fetched = 0;
}

int is_getc(i_stream_t *s) {
  int c = is_char(s);
  is_advance(s);
  return c;
}

int is_next(i_stream_t *s) {
  is_advance(s);
  return is_peek(s);
}

int is_advance_char(i_stream_t *s) {
  is_advance(s);
  return is_char(s);
}

bool is_at_space(i_stream_t *s) {
  // Tabs and carriage returns do not count as space. At the end this tests the end character, so
  // setting that to ' ' makes the end a space as well.
  int c = is_char(s);
  return c == ' ' || c == '\n';
}

bool is_at_separator(i_stream_t *s) { return is_eof(s) || is_at_space(s); }
bool is_at_word_end(i_stream_t *s) { return is_at_separator(s); }

uint64_t is_get_line(const i_stream_t *s) { return usable(s) ? s->line : 0; }
uint64_t is_get_column(const i_stream_t *s) { return usable(s) ? s->column : 0; }
uint64_t is_get_position(const i_stream_t *s) { return usable(s) ? s->position : 0; }
int is_get_eof_char(const i_stream_t *s) { return usable(s) ? s->eof_char : 0; }

int is_set_eof_char(i_stream_t *s, int value) {
  if (!usable(s)) return 0;
  int old = s->eof_char;
  s->eof_char = value;
  // Keeps the stored character in step when the end has already been reached.
  if (s->fetched && s->at_end) s->current = (uint8_t)value;
  return old;
}

void is_message(i_stream_t *s, const char *text) {
  if (!usable(s)) return;
  // Over an inner stream, the fetch moves the inner one to this position first, so the message
  // forwarded below is recorded there at the matching place.
  fetch(s);
  if (s->attached) s->reader(s->context, IS_ACTION_MESSAGE, (uintptr_t)text);
  ++s->message_count;
  // Messages past IS_MAXMS are counted but not stored: after 25 of them the count is 25 and is_gms
  // serves 1 to 20.
  if (s->messages_dropped || s->message_count > IS_MAXMS) return;
  is_message_t *m = (is_message_t *)mem_alloc(sizeof(is_message_t));
  m->line = s->line;
  m->column = s->column;
  m->position = s->position;
  m->text = rope_create_str(text);
  s->messages[s->message_count - 1] = m;
}

uint64_t is_message_count(const i_stream_t *s) { return usable(s) ? s->message_count : 0; }

// The stream still owns the returned message; is_att and is_free release it.
const is_message_t *is_gms(const i_stream_t *s, uint64_t number) {
  if (!usable(s)) return nullptr;
  if (number == 0 || number > s->message_count) {
    RS_FAIL("is_gms: Message number is not in [1,n].");
    return nullptr;
  }
  if (number > IS_MAXMS) {
    RS_FAIL("is_gms: Message number is not in [1,IS_MAXMS].");
    return nullptr;
  }
  if (s->messages_dropped) {
    RS_FAIL("is_gms: Messages are disabled.");
    return nullptr;
  }
  return s->messages[number - 1];
}

// Allowed only before the first message. Later ones are still counted and forwarded to the reader.
void is_drm(i_stream_t *s) {
  if (!usable(s)) return;
  if (s->message_count > 0) {
    RS_FAIL("is_drm: At least one message present.");
    return;
  }
  s->messages_dropped = 1;
}

void is_con(i_stream_t *s, o_stream_t *output) {
  if (!usable(s)) return;
  if (s->echo != nullptr) {
    RS_FAIL("is_con: An output stream is already connected.");
    return;
  }
  s->echo = output;
}

void is_dis(i_stream_t *s, o_stream_t *output) {
  if (!usable(s)) return;
  if (s->echo == nullptr || s->echo != output) {
    RS_FAIL("is_dis: Output stream is not connected.");
    return;
  }
  s->echo = nullptr;
}

bool is_is_connected(const i_stream_t *s, const o_stream_t *output) {
  return usable(s) && s->echo != nullptr && s->echo == output;
}

void is_notify(i_stream_t *s, uintptr_t argument) {
  // Nothing is fetched first, so a notice leaves the look-ahead as it was.
  if (!usable(s) || !s->attached) return;
  s->reader(s->context, IS_ACTION_NOTIFY, argument);
}
