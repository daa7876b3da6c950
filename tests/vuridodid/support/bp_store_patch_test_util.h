// Damage under a good digest: patches bytes of an engine store's file and
// reseals the digest that covers them the way the file's encoder writes it,
// so a test (or a fuzz mutator) reaches past the checksums into what the
// decoders and their callers believe. Each resealer names the format it
// serves; none checks that the bytes were good before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Recomputes the digest of a 64-byte cluster header entry header (a slot
// of "clusters/cluster_headers*" or a record of
// "clusters/cluster_header_index.dat") from its fields, through the entry's
// encoder. The 32 reserved bytes come out zero.
void bp_patch_reseal_header_entry(uint8_t *entry);

// Recomputes the trailing MD5 (the last 16 bytes, over every byte before
// them) that closes "admin/states.dat" and "index/index_tree.dat". Shorter
// than 17 bytes: left alone.
void bp_patch_reseal_trailing_md5(std::vector<uint8_t> *bytes);

enum bp_patch_seal_t {
  BP_PATCH_SEAL_NONE,          // plain bit rot: nothing resealed
  BP_PATCH_SEAL_HEADER_ENTRY,  // the 64-byte entry header holding the bytes
  BP_PATCH_SEAL_TRAILING_MD5,  // the whole file's closing MD5
};

// Overwrites bytes of the file at offset, then reseals. For a header
// entry, entry_size is the file's record length (the header log's slot
// size, 64 for the index): the entry header is the 64 bytes opening the
// record that holds offset. "" or why it could not (missing file, a patch
// past its end).
std::string bp_patch_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes,
                          bp_patch_seal_t seal, uint64_t entry_size = 64);

// The same for one little-endian u64 or u32 field.
std::string bp_patch_file_le64(const std::string &path, uint64_t offset, uint64_t value, bp_patch_seal_t seal,
                               uint64_t entry_size = 64);
std::string bp_patch_file_le32(const std::string &path, uint64_t offset, uint32_t value, bp_patch_seal_t seal,
                               uint64_t entry_size = 64);
