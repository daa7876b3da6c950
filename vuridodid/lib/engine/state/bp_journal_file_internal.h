// bp_journal_file: the journal file's one encoder and one decoder, block by
// block. A journal file is 512-byte blocks, little-endian. Block 0, the
// header: u32 magic 0x4B3CEDAB (or 1 in a format-1 file), u16 format, the
// 16-byte running signature (MD5 of the digests of log blocks 1 .. n in
// order), 0xF1 filler, the MD5 of bytes 0 .. 495 at 496. Log blocks: u8
// entry count, whole entries back to back (u8 operation, u8 kind, u64
// sequence, then a u32 cluster for kind 1 or the tag's W bytes for kind 0),
// 0xF1 filler to byte 495, the MD5 of bytes 0 .. 495 at 496.
//
// Callers may rely on: the decoders read exactly one 512-byte block and
// treat it as hostile; a log block is GOOD only when its digest matches and
// its bytes are exactly what the encoder writes for the entries it yields
// (known operation and kind, entries inside bytes 1 .. 495, filler after
// them). Pure functions, no locks.
#pragma once

#include <cstdint>
#include <vector>

enum : uint32_t {
  BP_JOURNAL_BLOCK = 512,
  BP_JOURNAL_DIGEST_AT = 496,
  BP_JOURNAL_ROOM = 495,  // entry bytes a log block holds after its count
  BP_JOURNAL_FILE_MAGIC = 0x4B3CEDABu,
  BP_JOURNAL_FILE_FORMAT = 2,
  BP_JOURNAL_FILLER = 0xF1,
  BP_JOURNAL_ENTRY_HEAD = 10,  // operation, kind, sequence
};

enum : uint8_t {
  BP_JOURNAL_OPENED = 0,
  BP_JOURNAL_CLOSED = 1,
  BP_JOURNAL_KIND_BLOB = 0,
  BP_JOURNAL_KIND_CLUSTER = 1,
};

enum bp_journal_file_status_t {
  BP_JOURNAL_FILE_GOOD = 0,
  BP_JOURNAL_FILE_CHECKSUM = 1,  // the block's MD5 differs
  BP_JOURNAL_FILE_MAGIC_BAD = 2,  // header: good digest, neither magic nor 1
  BP_JOURNAL_FILE_TOO_NEW = 3,    // header: a format above 2
  BP_JOURNAL_FILE_CONTENT = 4,    // log block: good digest, bytes the writer never makes
};

// One entry as a log block holds it.
struct bp_journal_record_t {
  uint8_t operation;
  uint8_t kind;
  uint64_t sequence;
  uint32_t cluster;      // kind 1
  uint8_t tag[32];       // kind 0: the first W bytes
};

uint32_t bp_journal_file_entry_size(uint8_t kind, uint64_t tag_width);

void bp_journal_file_encode_header(const uint8_t signature[16], uint8_t *block);
// *format 1 for a file whose first u32 is 1 (its signature then means
// nothing); else the u16 format and the signature.
bp_journal_file_status_t bp_journal_file_decode_header(const uint8_t *block, uint32_t *format,
                                                       uint8_t signature[16]);

// The records must fit in BP_JOURNAL_ROOM bytes (asserted).
void bp_journal_file_encode_log(const bp_journal_record_t *records, uint32_t count,
                                uint64_t tag_width, uint8_t *block);
bp_journal_file_status_t bp_journal_file_decode_log(const uint8_t *block, uint64_t tag_width,
                                                    std::vector<bp_journal_record_t> *records);
