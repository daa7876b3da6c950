// parse_name_value: reads files of lines that each hold a name and a value,
// with '#' comments, and remembers on which line each known field appeared.
//
// Format: lines end with '\n' (files read with pnv_read_file have lost their
// CRs); between records spaces (not tabs), empty lines and everything from a
// '#' to the end of its line are skipped; a record is a name (up to a space,
// a newline or the separator), optional spaces, the separator when it is not
// a space (and spaces), and a value to the end of the line with its trailing
// blanks cut. A '#' inside a value belongs to the value.
//
// Every error names its line. The reader serves one record set; the stream
// stays the caller's. One thread at a time.
#pragma once

#include <cstdint>

struct error_stack_t;
struct hash_table_t;
struct i_stream_t;
struct rope_t;

enum : uint32_t {
  PNV_MAGIC1 = 0xE2C5AD1Fu,
  PNV_MAGIC2 = 0xD18B6783u,
  PNV_MAGIC1_FREED = 0x1D3A52E0u,
  PNV_MAGIC2_FREED = 0x2E74987Cu,
};

// Maps a field name to the caller's field id, -1 for names it does not know.
typedef int64_t (*pnv_field_id_fn)(const char *name);

struct parse_name_value_t {
  uint32_t magic1;
  i_stream_t *stream;
  pnv_field_id_fn field_id;
  hash_table_t *fields;  // field id -> line on which it was last read
  char separator;        // ' ' by default
  uint32_t magic2;
};

parse_name_value_t *pnv_new(i_stream_t *stream, pnv_field_id_fn field_id, uint64_t expected_fields);
void pnv_free(parse_name_value_t *reader);
void pnv_check(const parse_name_value_t *reader);
i_stream_t *pnv_stream(const parse_name_value_t *reader);
void pnv_set_separator(parse_name_value_t *reader, char separator);
uint64_t pnv_field_line(const parse_name_value_t *reader, int64_t id);  // 0 when not read
// One tuple at the stream's position; *id is -1 for an unknown name.
error_stack_t *pnv_read_tuple(parse_name_value_t *reader, rope_t *name, rope_t *value, int64_t *id);
void pnv_skip_blank(i_stream_t *stream);
error_stack_t *pnv_read_pair(i_stream_t *stream, bool line_flag, rope_t *name, rope_t *value);
error_stack_t *pnv_expect(i_stream_t *stream, const char *text, bool line_flag);
error_stack_t *pnv_alt2(i_stream_t *stream, const char *a, const char *b, bool line_flag);
void pnv_attach_rope(i_stream_t *stream, const rope_t *rope);
// Reads the whole file in text mode into the empty rope.
error_stack_t *pnv_read_file(const char *path, rope_t *rope);
