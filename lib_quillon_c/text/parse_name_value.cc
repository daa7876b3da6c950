// parse_name_value: name/value files (see parse_name_value.h).
#include "lib_quillon_c/text/parse_name_value.h"

#include <cinttypes>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/text/hash_table.h"
#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/text/parse.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

// Reads name/value records from an input stream in two ways: through a reader object that knows
// field ids and remembers lines, or through plain functions that need just the stream. With a
// reader, the caller moves to a record with pnv_skip_blank and then calls pnv_read_tuple, which
// does not skip newlines or comments itself. Both ways end in read_value, which stops in front of
// the newline, so blanks must be skipped again before the next record. The reader's hash table
// links pnv_read_tuple, which fills it, to pnv_field_line, which queries it.
uint64_t line_of(i_stream_t *stream) { return (uint64_t)is_get_line(stream); }

char current(i_stream_t *stream) { return (char)is_char(stream); }

void skip_spaces(i_stream_t *stream) {
  while (!is_eof(stream) && current(stream) == ' ') is_advance(stream);
}

// The value: to the newline (not consumed) or the end, trailing blanks cut.
void read_value(i_stream_t *stream, rope_t *value) {
  while (!is_eof(stream) && current(stream) != '\n') {
    rope_append_char(value, current(stream));
    is_advance(stream);
  }
  // The trim works on the C string and leaves the rope's length alone, so the length is taken
  // again from the terminator. A zero byte inside the value would end it there too.
  rs_string_trim_trailing(rope_str(value));
  rope_sync_length(value);
}

}  // namespace

parse_name_value_t *pnv_new(i_stream_t *stream, pnv_field_id_fn field_id, uint64_t expected_fields) {
  parse_name_value_t *r = static_cast<parse_name_value_t *>(mem_alloc(sizeof(parse_name_value_t)));
  r->magic1 = PNV_MAGIC1;
  r->stream = stream;
  r->field_id = field_id;
  // Keys are the int64_t ids and entries the uint64_t lines; lookups and inserts pass addresses of
  // variables of exactly these types.
  r->fields = hash_table_new(expected_fields, sizeof(int64_t), sizeof(uint64_t));
  r->separator = ' ';
  r->magic2 = PNV_MAGIC2;
  return r;
}

void pnv_check(const parse_name_value_t *r) {
  if (!r) {
    RS_FAIL("NULL parse name value object.");
    return;
  }
  if (r->magic1 != PNV_MAGIC1) RS_FAIL("Parse name value object magic1 failed.");
  if (r->magic2 != PNV_MAGIC2) RS_FAIL("Parse name value object magic2 failed.");
}

void pnv_free(parse_name_value_t *r) {
  pnv_check(r);
  hash_table_free(r->fields);
  // The freed magics make pnv_check fail on a stale pointer as long as the memory has not been
  // reused. The stream is not released here.
  r->magic1 = PNV_MAGIC1_FREED;
  r->magic2 = PNV_MAGIC2_FREED;
  mem_free(r);
}

i_stream_t *pnv_stream(const parse_name_value_t *r) {
  pnv_check(r);
  return r->stream;
}

void pnv_set_separator(parse_name_value_t *r, char separator) {
  pnv_check(r);
  r->separator = separator;
}

uint64_t pnv_field_line(const parse_name_value_t *r, int64_t id) {
  pnv_check(r);
  const uint64_t *line = static_cast<const uint64_t *>(hash_table_find(r->fields, &id));
  return line ? *line : 0;
}

error_stack_t *pnv_read_tuple(parse_name_value_t *r, rope_t *name, rope_t *value, int64_t *id) {
  pnv_check(r);
  i_stream_t *s = r->stream;
  *id = -1;
  // Name, value and id are reset before the first check, so a failed call leaves no data of the
  // previous record behind and *id stays -1.
  rope_clear(name);
  rope_clear(value);
  if (is_at_word_end(s)) return es_new(ES_CODE_GENERIC, "Expecting a name and a value on line %" PRIu64 ".", line_of(s));
  // With separator '=', the line "size = 10  " gives the name "size"; the spaces and the '=' are
  // then consumed and read_value delivers "10". With the default ' ' the separator has already
  // gone with skip_spaces.
  while (!is_at_word_end(s) && current(s) != r->separator) {
    rope_append_char(name, current(s));
    is_advance(s);
  }
  skip_spaces(s);
  if (r->separator != ' ') {
    if (is_eof(s) || current(s) != r->separator) {
      return es_new(ES_CODE_GENERIC, "Tuple separator not found on line %" PRIu64 ".", line_of(s));
    }
    is_advance(s);
    skip_spaces(s);
  }
  if (is_at_word_end(s)) {
    return es_new(ES_CODE_GENERIC, "Expecting a value after the name on line %" PRIu64 ".", line_of(s));
  }
  read_value(s, value);
  int64_t field = r->field_id(rope_str(name));
  if (field != -1) {
    // Taken after the value, yet still the record's own line, because read_value has not consumed
    // the newline.
    uint64_t line = is_get_line(s);
    bool twice = hash_table_find(r->fields, &field) != nullptr;
    // Stored before the duplicate is reported, so pnv_field_line then gives the line of the second
    // occurrence. Unknown names (-1) never get here and may repeat.
    hash_table_insert(r->fields, &field, &line);
    if (twice) {
      return es_new(ES_CODE_GENERIC, "Field %s on line %" PRIu64 " has been specified twice.", rope_str(name),
                    (uint64_t)line);
    }
  }
  *id = field;
  return nullptr;
}

void pnv_skip_blank(i_stream_t *stream) {
  while (!is_eof(stream)) {
    char c = current(stream);
    if (c == ' ' || c == '\n') {
      // A comment is skipped up to its newline, which the next round consumes here. A tab ends the
      // loop and becomes the start of a name.
      is_advance(stream);
    } else if (c == '#') {
      while (!is_eof(stream) && current(stream) != '\n') is_advance(stream);
    } else {
      break;
    }
  }
}

error_stack_t *pnv_read_pair(i_stream_t *stream, bool line_flag, rope_t *name, rope_t *value) {
  pnv_skip_blank(stream);
  rope_clear(name);
  rope_clear(value);
  pa_skip_white(stream);
  error_stack_t *error = nullptr;
  if (is_eof(stream)) {
    error = es_new(ES_CODE_GENERIC, "Expecting a name and a value.");
  } else {
    while (!is_at_word_end(stream)) {
      rope_append_char(name, current(stream));
      is_advance(stream);
    }
    skip_spaces(stream);
    // The spaces are gone, so a word end here means that the line or the input stops after the
    // name.
    if (is_at_word_end(stream)) {
      error = es_new(ES_CODE_GENERIC, "Expecting a value after the name on this line.");
    } else {
      read_value(stream, value);
    }
  }
  if (error && line_flag) es_add(error, "Error on line %" PRIu64 ".", line_of(stream));
  return error;
}

error_stack_t *pnv_expect(i_stream_t *stream, const char *text, bool line_flag) {
  pnv_skip_blank(stream);
  return pa_expect(stream, text, line_flag);
}

error_stack_t *pnv_alt2(i_stream_t *stream, const char *a, const char *b, bool line_flag) {
  pnv_skip_blank(stream);
  // The index is needed by pa_alt2 but not passed on: the caller learns that one of the two texts
  // was read, not which.
  uint32_t index = 0;
  return pa_alt2(stream, a, b, line_flag, &index);
}

void pnv_attach_rope(i_stream_t *stream, const rope_t *rope) { is_att_rope(stream, rope); }

error_stack_t *pnv_read_file(const char *path, rope_t *rope) { return file_read_all(path, FILE_TEXT, rope); }
