// The journal file's block encoder and decoder (see bp_journal_file_internal.h).
#include "vuridodid/lib/engine/state/bp_journal_file_internal.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/sf_md5.h"

namespace {

// Must be the last write to a block: the digest covers bytes 0 .. 495, so a byte changed
// afterwards makes the decoders report CHECKSUM.
void seal(uint8_t *block) { sf_md5_buffer(block, BP_JOURNAL_DIGEST_AT, block + BP_JOURNAL_DIGEST_AT); }

// True also when at is BP_JOURNAL_DIGEST_AT, since entries that end exactly there leave no filler
// to test.
bool filler_from(const uint8_t *block, uint32_t at) {
  for (uint32_t i = at; i < BP_JOURNAL_DIGEST_AT; i++) {
    if (block[i] != BP_JOURNAL_FILLER) return false;
  }
  return true;
}

}  // namespace

// A cluster entry takes 10 + 4 = 14 bytes, so 35 of them (490 bytes) fit in BP_JOURNAL_ROOM; with
// 32-byte tags a blob entry takes 42, so 11 fit (462 bytes). Any kind but cluster is sized as a
// blob, which is why the decoder rejects unknown kinds before it calls this.
uint32_t bp_journal_file_entry_size(uint8_t kind, uint64_t tag_width) {
  return BP_JOURNAL_ENTRY_HEAD + (kind == BP_JOURNAL_KIND_CLUSTER ? 4 : static_cast<uint32_t>(tag_width));
}

void bp_journal_file_encode_header(const uint8_t signature[16], uint8_t *block) {
  memset(block, BP_JOURNAL_FILLER, BP_JOURNAL_BLOCK);
  en_store_le32(block, BP_JOURNAL_FILE_MAGIC);
  en_store_le16(block + 4, BP_JOURNAL_FILE_FORMAT);
  memcpy(block + 6, signature, 16);
  seal(block);
}

bp_journal_file_status_t bp_journal_file_decode_header(const uint8_t *block, uint32_t *format,
                                                       uint8_t signature[16]) {
  *format = 0;
  // Cleared ahead of the checks, so after a failure the signature is zero and not stale; a too-new
  // header still yields its format number.
  memset(signature, 0, 16);
  if (!sf_md5_check(block, BP_JOURNAL_DIGEST_AT, block + BP_JOURNAL_DIGEST_AT)) return BP_JOURNAL_FILE_CHECKSUM;
  uint32_t magic = en_load_le32(block);
  if (magic == 1) {
    *format = 1;
    return BP_JOURNAL_FILE_GOOD;
  }
  if (magic != BP_JOURNAL_FILE_MAGIC) return BP_JOURNAL_FILE_MAGIC_BAD;
  *format = en_load_le16(block + 4);
  if (*format > BP_JOURNAL_FILE_FORMAT) return BP_JOURNAL_FILE_TOO_NEW;
  memcpy(signature, block + 6, 16);
  return BP_JOURNAL_FILE_GOOD;
}

void bp_journal_file_encode_log(const bp_journal_record_t *records, uint32_t count, uint64_t tag_width,
                                uint8_t *block) {
  // The count is stored in the single byte block[0].
  RS_ASSERT(count <= 255, "Too many entries!");
  RS_ASSERT(tag_width <= sizeof records->tag, "Bad entry size.");
  memset(block, BP_JOURNAL_FILLER, BP_JOURNAL_BLOCK);
  block[0] = static_cast<uint8_t>(count);
  uint32_t at = 1;
  for (uint32_t i = 0; i < count; i++) {
    const bp_journal_record_t &r = records[i];
    RS_ASSERT(at + bp_journal_file_entry_size(r.kind, tag_width) <= BP_JOURNAL_DIGEST_AT, "Not enough space.");
    block[at] = r.operation;
    block[at + 1] = r.kind;
    en_store_le64(block + at + 2, r.sequence);
    at += BP_JOURNAL_ENTRY_HEAD;
    if (r.kind == BP_JOURNAL_KIND_CLUSTER) {
      en_store_le32(block + at, r.cluster);
      at += 4;
    } else {
      memcpy(block + at, r.tag, tag_width);
      at += static_cast<uint32_t>(tag_width);
    }
  }
  seal(block);
}

bp_journal_file_status_t bp_journal_file_decode_log(const uint8_t *block, uint64_t tag_width,
                                                    std::vector<bp_journal_record_t> *records) {
  records->clear();
  if (!sf_md5_check(block, BP_JOURNAL_DIGEST_AT, block + BP_JOURNAL_DIGEST_AT)) return BP_JOURNAL_FILE_CHECKSUM;
  // Bounds the later memcpy into r.tag. The sizeof operand is not evaluated, so front() on the
  // empty vector is never called.
  if (tag_width > sizeof records->front().tag) return BP_JOURNAL_FILE_CONTENT;
  // Entries gather in a local vector, so a block that fails halfway leaves *records empty.
  std::vector<bp_journal_record_t> out;
  uint32_t at = 1;
  for (uint32_t i = 0; i < block[0]; i++) {
    // Two checks are needed: the head must fit before the kind can be read, and only the kind
    // tells the full size tested below. At 490 the head would end at 500, past 496, and the block
    // is refused.
    if (at + BP_JOURNAL_ENTRY_HEAD > BP_JOURNAL_DIGEST_AT) return BP_JOURNAL_FILE_CONTENT;
    bp_journal_record_t r{};
    r.operation = block[at];
    r.kind = block[at + 1];
    if (r.operation > BP_JOURNAL_CLOSED || r.kind > BP_JOURNAL_KIND_CLUSTER) return BP_JOURNAL_FILE_CONTENT;
    uint32_t size = bp_journal_file_entry_size(r.kind, tag_width);
    if (at + size > BP_JOURNAL_DIGEST_AT) return BP_JOURNAL_FILE_CONTENT;
    r.sequence = en_load_le64(block + at + 2);
    if (r.kind == BP_JOURNAL_KIND_CLUSTER) {
      r.cluster = en_load_le32(block + at + BP_JOURNAL_ENTRY_HEAD);
      if (r.cluster == 0) return BP_JOURNAL_FILE_CONTENT;  // never a cluster number
    } else {
      memcpy(r.tag, block + at + BP_JOURNAL_ENTRY_HEAD, tag_width);
    }
    at += size;
    out.push_back(r);
  }
  // With two cluster entries at ends at 1 + 28 = 29, so bytes 29 .. 495 must all be filler. A
  // count of 0 passes as an empty block if filler starts at byte 1.
  if (!filler_from(block, at)) return BP_JOURNAL_FILE_CONTENT;
  records->swap(out);
  return BP_JOURNAL_FILE_GOOD;
}
