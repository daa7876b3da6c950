// Mock blocklets and the packed playback stream (see rs_mocklet.h).
#include "lib_quillon_c/sig/rs_mocklet.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"

// Builds, recognises and converts mock blocklets. Parsing and writing a header are the shared
// base: the maker writes a header and adds fill, while the converter parses a record's header,
// writes it again and regenerates the fill at another length. rs_mocklet_playback_convert deals
// with the 12-byte stream header and leaves the record after it to convert_record. The mode flag
// is independent of all this.
uint8_t rs_mocklet_mode = 1;

namespace {

const uint8_t kMagic[4] = {0x44, 0xD4, 0x47, 0xE5};
const uint8_t kStreamMagic[4] = {0xDB, 0x18, 0x71, 0x8F};
const char kFill[8] = {'Z', 'I', 'Z', 'U', 'V', 'E', 'D', 'O'};
enum : uint64_t { STREAM_HEADER = 12 };

// Fill bytes [0, n) of out, the pattern starting at the first of them.
void fill(uint8_t *out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(kFill[i % sizeof kFill]);
}

// Converts the one record at in[0, n) into out[0, capacity) starting at
// *written; pack chooses the target length of a mock blocklet.
bool convert_record(const uint8_t *in, uint64_t n, uint8_t *out, uint64_t capacity, bool pack,
                    uint64_t *written) {
  // Works on a copy, so the caller's count changes only when the whole record has been converted.
  uint64_t w = *written;
  // Empty input is valid and adds nothing, so packing it gives a stream of just the 12 header
  // bytes.
  if (n == 0) return true;
  if (n < 4) return false;
  const uint64_t record = en_load_le32(in);
  if (n - 4 < record) return false;
  const uint8_t *blocklet = in + 4;
  rs_mocklet_header_t h;
  if (rs_mocklet_parse(&h, blocklet, record)) {
    // Packing needs the whole mock blocklet. When unpacking, the record may be shorter than the
    // length in its header, because it was cut to the compressed length.
    if (pack && h.length != record) return false;
    // With length 4096, compressed length 1000 and a 16-byte name, packing writes a 30-byte header
    // and 970 fill bytes; unpacking writes the same header and 4066 fill bytes.
    const uint64_t target =
        pack && (h.flags & RS_MOCKLET_COMPRESSED) ? h.compressed_length : h.length;
    const uint64_t header = rs_mocklet_header_length(&h);
    // A target that cannot hold the header would leave a record whose
    // length disagrees with its bytes.
    if (target < header) return false;
    // Both callers start with the count within capacity, and each write is checked before the
    // count grows, so capacity - w does not wrap.
    if (capacity - w < 4) return false;
    en_store_le32(out + w, static_cast<uint32_t>(target));
    w += 4;
    if (!rs_mocklet_write_header(&h, out + w, capacity - w)) return false;
    w += header;
    if (capacity - w < target - header) return false;
    fill(out + w, target - header);
    w += target - header;
  } else {
    if (capacity - w < 4 || capacity - w - 4 < record) return false;
    en_store_le32(out + w, static_cast<uint32_t>(record));
    std::memcpy(out + w + 4, blocklet, record);
    w += 4 + record;
  }
  // Trailing bytes are refused only after the output has been written, one reason why output is
  // unusable on failure.
  if (4 + record != n) return false;  // the input must be one record exactly
  *written = w;
  return true;
}

}  // namespace

uint64_t rs_mocklet_header_size(uint64_t name_length) { return name_length + 14; }

uint64_t rs_mocklet_header_length(const rs_mocklet_header_t *header) {
  return 14u + header->name_length;
}

uint8_t rs_mocklet_get_mode(void) { return rs_mocklet_mode; }
void rs_mocklet_clear_mode(void) { rs_mocklet_mode = 0; }

bool rs_mocklet_has_magic(const void *bytes, uint64_t length) {
  // Fewer than 4 bytes are compared as a prefix, so 44 D4 alone passes.
  const uint64_t n = length < 4 ? length : 4;
  return n == 0 || std::memcmp(bytes, kMagic, n) == 0;
}

bool rs_mocklet_parse(rs_mocklet_header_t *header, const void *bytes, uint64_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  if (length <= 13 || std::memcmp(p, kMagic, 4) != 0) return false;
  header->length = en_load_le32(p + 4);
  header->compressed_length = en_load_le32(p + 8);
  header->flags = p[12];
  header->name_length = p[13];
  // The cap protects the 32-byte name array, the second test the input: a 16-byte name needs 30
  // bytes. On this failure the earlier fields have already been overwritten.
  if (header->name_length > RS_MOCKLET_NAME_MAX || length < 14u + header->name_length)
    return false;
  std::memcpy(header->name, p + 14, header->name_length);
  return true;
}

bool rs_mocklet_is_mock(const void *bytes, uint64_t length) {
  rs_mocklet_header_t scratch;
  return rs_mocklet_parse(&scratch, bytes, length);
}

// *recorded is set even when the answer is false, and then means nothing about a mock blocklet.
// The return calls the two-argument overload, so this does not recurse.
bool rs_mocklet_is_mock(const void *bytes, uint64_t length, uint64_t *recorded) {
  bool magic;
  *recorded = rs_mocklet_extent(bytes, length, &magic);
  return rs_mocklet_is_mock(bytes, length);
}

bool rs_mocklet_write_header(const rs_mocklet_header_t *header, void *out, uint64_t space) {
  const uint64_t n = header->name_length;
  if (n > RS_MOCKLET_NAME_MAX || space < 14 + n) return false;
  uint8_t *o = static_cast<uint8_t *>(out);
  std::memcpy(o, kMagic, 4);
  en_store_le32(o + 4, header->length);
  en_store_le32(o + 8, header->compressed_length);
  o[12] = header->flags;
  o[13] = static_cast<uint8_t>(n);
  std::memcpy(o + 14, header->name, n);
  return true;
}

bool rs_mocklet_match(const void *bytes, uint64_t length, void *out, uint64_t width) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  // The length test must come first, because it makes byte 13 readable.
  if (length < width + 14 || p[13] != width) return false;
  if (!rs_mocklet_has_magic(p, length)) return false;
  if (en_load_le32(p + 4) != length) return false;
  std::memcpy(out, p + 14, width);
  return true;
}

uint64_t rs_mocklet_extent(const void *bytes, uint64_t length, bool *magic) {
  *magic = rs_mocklet_has_magic(bytes, length);
  if (length < 8) return length;
  const uint64_t stated = en_load_le32(static_cast<const uint8_t *>(bytes) + 4);
  // The stated length is used whether or not the magic matched, so callers need *magic or a parse
  // to trust it. With 100 bytes given and 4096 stated, the result is 100.
  return stated < length ? stated : length;
}

void rs_mocklet_make(uint32_t length, uint32_t compressed_length, uint32_t name_length,
                     const void *name, void *out) {
  rs_mocklet_header_t h;
  // Only the low byte counts, and it is then capped at 32: 40 becomes 32, while 256 becomes 0.
  uint32_t n = name_length & 0xFF;
  if (n > RS_MOCKLET_NAME_MAX) n = RS_MOCKLET_NAME_MAX;
  const uint64_t header = 14u + n;
  h.length = length;
  h.compressed_length = compressed_length;
  h.flags = 0;
  h.name_length = static_cast<uint8_t>(n);
  std::memcpy(h.name, name, n);
  RS_ASSERT(length >= header, "Playback blocklet is too small.");
  // The flag stays clear here, so packing later keeps such a blocklet at its full length.
  if (compressed_length == 0xFFFFFFFFu) {
    h.compressed_length = 0;
  } else {
    RS_ASSERT(compressed_length >= header, "Compressed playback blocklet is too small.");
    h.flags = RS_MOCKLET_COMPRESSED;
  }
  const bool written = rs_mocklet_write_header(&h, out, length);
  RS_ASSERT(written, "Failed to write playback header.");
  // If the assertions return, this stops a length below the header size from wrapping length -
  // header in the fill.
  if (!written) return;
  fill(static_cast<uint8_t *>(out) + header, length - header);
}

bool rs_mocklet_playback_convert(const void *input, uint64_t input_length, void *output,
                                 uint64_t output_capacity, bool pack, uint64_t *output_length) {
  const uint8_t *in = static_cast<const uint8_t *>(input);
  uint8_t *out = static_cast<uint8_t *>(output);
  if (pack) {
    if (output_capacity < STREAM_HEADER || input_length > 0xFFFFFFFFu) return false;
    // Room for the stream header is skipped now and filled last, since the total is known only
    // after the record is converted.
    uint64_t written = STREAM_HEADER;
    if (!convert_record(in, input_length, out, output_capacity, true, &written)) return false;
    if (written > 0xFFFFFFFFu) return false;
    std::memcpy(out, kStreamMagic, 4);
    en_store_le32(out + 4, static_cast<uint32_t>(written));
    // The input length is the expanded length, because the record had to fill the input exactly
    // and a mock blocklet had to be whole.
    en_store_le32(out + 8, static_cast<uint32_t>(input_length));
    *output_length = written;
    return true;
  }
  if (input_length <= 11 || std::memcmp(in, kStreamMagic, 4) != 0) return false;
  // The stated expanded length only allows an early refusal; convert_record still checks each
  // write against the capacity.
  if (en_load_le32(in + 4) != input_length || en_load_le32(in + 8) > output_capacity) return false;
  uint64_t written = 0;
  if (!convert_record(in + STREAM_HEADER, input_length - STREAM_HEADER, out, output_capacity,
                      false, &written))
    return false;
  *output_length = written;
  return true;
}

bool rs_mocklet_convert(const void *input, uint64_t input_length, void *output,
                        uint64_t output_capacity, bool pack, uint64_t *output_length) {
  return rs_mocklet_playback_convert(input, input_length, output, output_capacity, pack,
                                     output_length);
}
