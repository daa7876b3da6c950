// Patching engine store files and resealing their digests (see
// bp_store_patch_test_util.h).
#include "vuridodid/support/bp_store_patch_test_util.h"

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_entry.h"
#include "vuridodid/support/bp_test_util.h"

// Alters bytes of a store file and then makes its digest agree with them again. bp_patch_file
// loads the whole file, applies the patch in memory, runs the chosen resealer over the buffer and
// writes everything back; the le64 and le32 forms encode a number and go the same way. The entry
// resealer loads the four fields and leaves the digest to the encoder.
void bp_patch_reseal_header_entry(uint8_t *entry) {
  bp_cluster_header_entry_t h{};
  h.offset = en_load_le64(entry);
  h.time_stamp = en_load_le64(entry + 8);
  h.cluster = en_load_le32(entry + 16);
  h.move_count = en_load_le32(entry + 20);
  bp_cluster_header_entry_encode(&h, entry);
}

void bp_patch_reseal_trailing_md5(std::vector<uint8_t> *bytes) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (bytes->size() <= 16) return;
  const uint64_t body = bytes->size() - 16;
  sf_md5_buffer(bytes->data(), body, bytes->data() + body);
}

std::string bp_patch_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &patch,
                          bp_patch_seal_t seal, uint64_t entry_size) {
  std::vector<uint8_t> bytes = bp_read_bytes(path);
  // A missing file and an empty one both read as no bytes, so both end here.
  if (bytes.empty()) return "cannot read " + path;
  // Compared by subtraction, since offset plus patch size could wrap for a huge offset.
  if (offset > bytes.size() || patch.size() > bytes.size() - offset)
    return "patch at " + std::to_string(offset) + " passes the end of " + path;
  std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  if (seal == BP_PATCH_SEAL_HEADER_ENTRY) {
    if (entry_size < BP_CLUSTER_HEADER_ENTRY_SIZE) return "record size below an entry header";
    // Rounds down to the record's start: offset 200 with 64-byte records gives 200 / 64 = 3, so
    // 192.
    const uint64_t record = offset / entry_size * entry_size;
    if (record + BP_CLUSTER_HEADER_ENTRY_SIZE > bytes.size()) return "no whole entry header at the patch";
    bp_patch_reseal_header_entry(bytes.data() + record);
  } else if (seal == BP_PATCH_SEAL_TRAILING_MD5) {
    bp_patch_reseal_trailing_md5(&bytes);
  }
  bp_write_bytes(path, bytes);
  // bp_write_bytes reports no failure, so reading the file back is the check.
  return bp_read_bytes(path) == bytes ? "" : "cannot write " + path;
}

std::string bp_patch_file_le64(const std::string &path, uint64_t offset, uint64_t value, bp_patch_seal_t seal,
                               uint64_t entry_size) {
  std::vector<uint8_t> b(8);
  en_store_le64(b.data(), value);
  return bp_patch_file(path, offset, b, seal, entry_size);
}

std::string bp_patch_file_le32(const std::string &path, uint64_t offset, uint32_t value, bp_patch_seal_t seal,
                               uint64_t entry_size) {
  std::vector<uint8_t> b(4);
  en_store_le32(b.data(), value);
  return bp_patch_file(path, offset, b, seal, entry_size);
}
