// Mock blocklets: synthetic blocklets for playback tests of the
// deduplication engine. A mock blocklet carries its own length, the length
// its compressed form is to have and a name that serves as its fingerprint
// (under Playback_MD5); the rest is the fill "ZIZUVEDO" repeated.
//
// Layout (multi-byte fields least significant byte first): magic 44 D4 47 E5,
// u32 length (the whole mock blocklet), u32 compressed length (0 unless
// flag bit 0), u8 flags, u8 name length n (0..32), n name bytes, fill.
//
// Packed playback stream: magic DB 18 71 8F, u32 total length (these 12
// header bytes included), u32 expanded length, then one record: u32 length
// T and T bytes, a mock blocklet cut to its compressed length (or carried
// whole), any other blocklet unchanged. The expanded form is the record
// alone with every mock blocklet at its full length.
//
// All inputs are treated as untrusted: every length is checked before a
// byte is read or written. Parsing, matching, writing and converting report
// failure by false and touch nothing outside their output. Reentrant; the
// mock-playback flag is a plain global without a lock.
#pragma once

#include <cstdint>

enum : uint32_t {
  RS_MOCKLET_COMPRESSED = 1u,  // flag bit 0: the compressed length is valid
  RS_MOCKLET_NAME_MAX = 32,
  RS_MOCKLET_FIXED_HEADER = 14,
};

struct rs_mocklet_header_t {
  uint32_t length;
  uint32_t compressed_length;
  uint8_t flags;
  uint8_t name_length;
  uint8_t name[RS_MOCKLET_NAME_MAX];
};

// 1 at load; only ever cleared.
extern uint8_t rs_mocklet_mode;

uint64_t rs_mocklet_header_size(uint64_t name_length);  // name length + 14
uint64_t rs_mocklet_header_length(const rs_mocklet_header_t *header);
uint8_t rs_mocklet_get_mode(void);
void rs_mocklet_clear_mode(void);

// The first min(length, 4) bytes begin the magic (0 bytes always pass).
bool rs_mocklet_has_magic(const void *bytes, uint64_t length);
// Decodes a header; the fill is not examined and the length field need not
// equal the bytes given.
bool rs_mocklet_parse(rs_mocklet_header_t *header, const void *bytes, uint64_t length);
bool rs_mocklet_is_mock(const void *bytes, uint64_t length);
// The same test; *recorded gets the recorded length (the u32 at byte 4)
// capped at length, or length itself when fewer than 8 bytes are given.
bool rs_mocklet_is_mock(const void *bytes, uint64_t length, uint64_t *recorded);
bool rs_mocklet_write_header(const rs_mocklet_header_t *header, void *out, uint64_t space);
// Exactly one whole mock blocklet whose name is `width` bytes: the name
// goes to out.
bool rs_mocklet_match(const void *bytes, uint64_t length, void *out, uint64_t width);
// How far a mock blocklet that may start the bytes reaches; *magic tells
// whether it starts with the magic.
uint64_t rs_mocklet_extent(const void *bytes, uint64_t length, bool *magic);
// A whole mock blocklet of `length` bytes in out; a compressed length of
// 0xFFFFFFFF means none. Impossible sizes assert.
void rs_mocklet_make(uint32_t length, uint32_t compressed_length, uint32_t name_length,
                     const void *name, void *out);
// pack true: one record into a playback stream; false: a playback stream
// back into its record. On failure output and *output_length are not to be
// used.
bool rs_mocklet_playback_convert(const void *input, uint64_t input_length, void *output,
                                 uint64_t output_capacity, bool pack, uint64_t *output_length);
// The same conversion under the name the playback codec calls.
bool rs_mocklet_convert(const void *input, uint64_t input_length, void *output,
                        uint64_t output_capacity, bool pack, uint64_t *output_length);
