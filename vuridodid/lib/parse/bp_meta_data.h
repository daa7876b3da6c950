// bp_meta_data: metadata records (backup-application header bytes that a
// filter found and the BLOB parser took out of the data: filter type,
// attribute, the stream offset where they were removed, the bytes) with
// their serialised form, and metadata arrays, which hold the records of one
// stretch of stream with their bytes in one buffer, remove them from data
// (filter) and put them back (unfilter).
//
// Serialised record, 19 + length bytes, little-endian: magic E9 1A 39 91,
// u8 filter type, u8 attribute, u8 seen, u64 offset, u32 length, the bytes.
// A META_DATA blocklet's data is such records packed, offsets non-decreasing.
//
// Callers may rely on: an array's records are sorted by offset and never
// overlap, and each record's data points into the array's buffer (moved
// with it when the buffer grows). Records that come from outside (a stored
// or received META_DATA blocklet) are checked whole before any byte moves:
// add_serialised, locate and unfilter report a record that does not read,
// records out of order or overlapping, and bytes that would land outside
// the window as an error stack and leave the array and the buffer as they
// were. Misuse by the program (null records, a short output) is an
// assertion. No lock: one thread at a time.
#pragma once

#include <cstdint>

struct array_t;
struct error_stack_t;

enum : uint32_t {
  BP_META_DATA_ARRAY_MAG1 = 0xEAA10873u,
  BP_META_DATA_ARRAY_MAG2 = 0xD05ECD47u,
  BP_META_DATA_ARRAY_MAG1_DEAD = 0x155EF78Cu,
  BP_META_DATA_ARRAY_MAG2_DEAD = 0x2FA132B8u,
};

enum : uint64_t {
  BP_META_DATA_HEADER_SIZE = 19,
  BP_META_DATA_ARRAY_INITIAL = 10240,
};

extern const uint8_t bp_meta_data_magic[4];  // E9 1A 39 91

struct bp_meta_data_t {
  uint8_t seen;
  uint8_t filter_type;
  uint8_t attribute;
  uint64_t offset;
  uint64_t length;
  const uint8_t *data;  // borrowed
};

void bp_meta_data_initialise(bp_meta_data_t *record, uint8_t filter_type, uint8_t attribute,
                             bool seen, uint64_t offset, const void *data, uint64_t length);
void bp_meta_data_finalise(bp_meta_data_t *record);
const uint8_t *bp_meta_data_get_data(const bp_meta_data_t *record);
void bp_meta_data_set_data(bp_meta_data_t *record, const void *data);
uint8_t bp_meta_data_get_filter_type(const bp_meta_data_t *record);
uint8_t bp_meta_data_get_attribute(const bp_meta_data_t *record);
bool bp_meta_data_get_seen(const bp_meta_data_t *record);
uint64_t bp_meta_data_get_offset(const bp_meta_data_t *record);
uint64_t bp_meta_data_get_length(const bp_meta_data_t *record);
void bp_meta_data_set_offset(bp_meta_data_t *record, uint64_t offset);
void bp_meta_data_set_length(bp_meta_data_t *record, uint64_t length);

uint64_t bp_meta_data_serialised_size(const bp_meta_data_t *record);
// Returns the bytes written, 19 + length.
uint64_t bp_meta_data_serialise(const bp_meta_data_t *record, void *out, uint64_t out_length);
// False for fewer than 19 bytes, other magic bytes or a length past the
// buffer; the record's data then points into the buffer.
bool bp_meta_data_deserialise(bp_meta_data_t *record, const void *buffer, uint64_t buffer_length);
bool bp_meta_data_is_sequence(const void *buffer, uint64_t buffer_length);

struct bp_meta_data_array_t {
  uint32_t mag1;
  uint8_t *buffer;
  uint64_t capacity;
  uint64_t used;
  array_t *records;  // bp_meta_data_t
  uint32_t mag2;
};

bp_meta_data_array_t *bp_meta_data_array_create(void);
void bp_meta_data_array_destroy(bp_meta_data_array_t *array);
void bp_meta_data_array_check(const bp_meta_data_array_t *array, int depth);
uint64_t bp_meta_data_array_count(const bp_meta_data_array_t *array);
const bp_meta_data_t *bp_meta_data_array_get(const bp_meta_data_array_t *array, uint64_t i);
void bp_meta_data_array_reserve(bp_meta_data_array_t *array, uint64_t count, uint64_t bytes);
void bp_meta_data_array_add(bp_meta_data_array_t *array, const bp_meta_data_t *record);
// The records of a META_DATA blocklet; a record at or before an earlier
// offset of the batch replaces the array's records from that offset on.
error_stack_t *bp_meta_data_array_add_serialised(bp_meta_data_array_t *array, const void *buffer,
                                                 uint64_t length);
void bp_meta_data_array_clear(bp_meta_data_array_t *array);
void bp_meta_data_array_drop_before(bp_meta_data_array_t *array, uint64_t offset);
// Record bytes inside the stream window [start, start + length).
uint64_t bp_meta_data_array_bytes_in(const bp_meta_data_array_t *array, uint64_t start,
                                     uint64_t length);
// Copies the window's bytes without the records' bytes; every record that
// meets the window must lie wholly inside it.
error_stack_t *bp_meta_data_array_filter(const bp_meta_data_array_t *array, const void *data,
                                         uint64_t start, uint64_t length, void *out,
                                         uint64_t out_capacity, uint64_t *filtered_length);
// From record `first` on: the index of the first record that meets the
// window, how many do, and their bytes inside it.
error_stack_t *bp_meta_data_array_locate(const bp_meta_data_array_t *array, uint64_t first,
                                         uint64_t start, uint64_t length, uint64_t *before,
                                         uint64_t *count, uint64_t *bytes);
// buffer holds `length` bytes whose first length - bytes_in hold the
// filtered window; afterwards it holds the window as the stream had it.
error_stack_t *bp_meta_data_array_unfilter(const bp_meta_data_array_t *array, uint64_t first,
                                           void *buffer, uint64_t start, uint64_t length);
