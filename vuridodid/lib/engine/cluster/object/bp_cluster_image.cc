// bp_cluster_image: the cluster header image's encoder and decoder (the
// 104-byte summary in front of the table image), the load of a cluster
// from an image, and the quarantine of a bad one.
//
// Summary (little-endian): 0 number, 4 n, 8 integrity tag, 12 t,
// 16 generation (u64), 24 length in use (low 32 bits), 28 zeroes,
// 88 MD5 of bytes 0..87. The table image follows at summary offset 104.
//
// An image comes from disk and is hostile. The check bounds the counts
// before any digest range; the load believes nothing the code's own
// writers could not have written: every record is checked against the
// settings and the body capacity before the cluster's deep check (whose
// assertions are for program faults) sees it.
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_internal.h"

namespace {

const char kSummary[] = "header summary";

// The summary's fields decoded to host integers, in the order read_summary lists them; its braced
// return relies on that order, so a field moved here must move there too.
struct summary_t {
  uint32_t number, count, integrity_tag, compacted;
  uint64_t generation;
  uint32_t length;
};

summary_t read_summary(const uint8_t *s) {
  return {en_load_le32(s), en_load_le32(s + 4), en_load_le32(s + 8), en_load_le32(s + 12),
          en_load_le64(s + 16), en_load_le32(s + 24)};
}

// The size comes from the settings and states, not from anything in the image, so a damaged count
// cannot stretch the range that is read or written.
uint64_t table_size(const bp_settings_t *settings, bp_states_t *states) {
  return bp_cluster_header_image_size(settings, states) - BP_CLUSTER_TABLE_AT;
}

error_stack_t *bad_record(uint32_t number, uint32_t i, const char *what) {
  return es_new(ES_CODE_CORRUPTION, "Cluster header %u, blocklet %u: %s", number, i, what);
}

// What the writers of this format guarantee of every record; the first
// rule a record breaks, or null.
error_stack_t *check_records(const bp_cluster_t *c, uint32_t number, uint64_t *data_end) {
  const bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(c);
  bp_cluster_blocklet_info_t info;
  // A running sum of the element lengths, which is where the last element ends in the body. It has
  // 64 bits, so adding 32-bit lengths does not wrap before the capacity test.
  uint64_t end = 0;
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(t); ++i) {
    bp_cluster_blocklets_get_info(t, i, &info);
    const uint64_t whole = uint64_t{info.data_length} + 4;
    if (info.data_length > c->maximum_blocklet_length)
      return bad_record(number, i, "data longer than the maximum blocklet length.");
    if (info.flags & BP_CLUSTER_BLOCKLET_COMPACTED)
      return bad_record(number, i, "live record flagged compacted.");
    if ((info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) &&
        (info.flags & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION))
      return bad_record(number, i, "compressed and flagged as having skipped compression.");
    // A placeholder keeps its data length but has no bytes in the body. It must be flagged
    // damaged, which is what later lets a repair fill it.
    if (info.element_length == 0) {
      if (!(info.flags & BP_CLUSTER_BLOCKLET_DAMAGED))
        return bad_record(number, i, "empty element that is not a placeholder.");
    } else if (info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) {
      // The upper bound is the uncompressed size: for 100 bytes of data a compressed element may
      // take up to 104 bytes, and one of 105 is refused.
      if (info.element_length < 4 + COMPRESS_HEADER_SIZE || info.element_length > whole)
        return bad_record(number, i, "compressed element length out of range.");
    } else if (info.element_length != whole) {
      return bad_record(number, i, "element length does not match the data length.");
    }
    end += info.element_length;
    // Tested after each record, so the error names the first one that does not fit.
    if (end > c->body_capacity) return bad_record(number, i, "element past the body capacity.");
  }
  // Compacted records have no element in the body and add nothing to the end. They must carry both
  // flags, and their data length is still held to the maximum.
  for (uint32_t k = 0; k < bp_cluster_blocklets_get_compacted_count(t); ++k) {
    bp_cluster_blocklets_get_compacted_info(t, k, &info);
    const uint32_t must = BP_CLUSTER_BLOCKLET_COMPACTED | BP_CLUSTER_BLOCKLET_DAMAGED;
    if ((info.flags & must) != must || info.data_length > c->maximum_blocklet_length)
      return bad_record(number, k, "compacted record out of range.");
  }
  *data_end = end;
  return nullptr;
}

}  // namespace

// The destination must have room for the 104 summary bytes and the whole table image, since no
// length is passed to check against. The cluster is checked before the first byte is written.
void bp_cluster_write_header_summary(bp_cluster_t *c, uint8_t *destination) {
  bp_cluster_check(c, CHECK_QUICK);
  bp_cluster_check(c, bp_settings_get(c->settings, BP_SETTING_CLUSTER_HEADER_EXTRA_CHECKING) == 1
                          ? CHECK_DEEP : CHECK_MEDIUM);
  uint8_t *s = destination;
  // Clearing first gives the unused bytes 28 to 87 a fixed value, which matters because the digest
  // covers them.
  memset(s, 0, BP_CLUSTER_SUMMARY_SIZE);
  en_store_le32(s, bp_cluster_get_number(c));
  en_store_le32(s + 4, bp_cluster_get_blocklet_count(c));
  en_store_le32(s + 8, bp_cluster_get_integrity_tag(c));
  en_store_le32(s + 12, bp_cluster_get_compacted_count(c));
  en_store_le64(s + 16, bp_cluster_get_generation(c));
  en_store_le32(s + 24, static_cast<uint32_t>(c->length));
  // Must follow the last field store: a field changed afterwards would no longer match the digest.
  sf_md5_buffer(s, BP_CLUSTER_SUMMARY_DIGESTED, s + BP_CLUSTER_SUMMARY_DIGESTED);
  bp_cluster_blocklets_serialise(bp_cluster_get_blocklets(c), s + BP_CLUSTER_SUMMARY_SIZE,
                                 table_size(c->settings, c->states));
}

// Gives the cluster number on success, with the failing part null. On failure it gives 0 and the
// failing part names what was wrong, starting as the summary and passed on to the digest check so
// that it can name a part of the table.
uint32_t bp_cluster_check_header_summary(const bp_settings_t *settings, bp_states_t *states,
                                         log_t *, const uint8_t *summary,
                                         uint64_t summary_length, const char **failing_part) {
  *failing_part = kSummary;
  const uint64_t table = table_size(settings, states);
  // Comes before any byte of the image is read, because the digest and the table check both rely
  // on this length.
  if (summary_length < BP_CLUSTER_SUMMARY_SIZE + table) return 0;
  if (!sf_md5_check(summary, BP_CLUSTER_SUMMARY_DIGESTED, summary + BP_CLUSTER_SUMMARY_DIGESTED))
    return 0;
  const summary_t s = read_summary(summary);
  if (!bp_cluster_blocklets_counts_fit(settings, states, table, s.count, s.compacted)) return 0;
  if (!bp_cluster_blocklets_check_digests(summary + BP_CLUSTER_SUMMARY_SIZE, table, s.count,
                                          settings, states, failing_part))
    return 0;
  *failing_part = nullptr;
  return s.number;
}

// Fills the cluster from an image. The summary's own MD5 is tested in
// bp_cluster_check_header_summary, not here. On an error the cluster is left reset under the
// number from the summary, and the caller gets the error.
error_stack_t *bp_cluster_load_header(bp_cluster_t *c, const uint8_t *summary,
                                      uint64_t summary_length) {
  bp_cluster_check(c, CHECK_MEDIUM);
  const uint64_t table = table_size(c->settings, c->states);
  const summary_t s = read_summary(summary);
  bp_cluster_reset(c, s.number, false);
  if (summary_length < BP_CLUSTER_SUMMARY_SIZE + table)
    return es_new(ES_CODE_CORRUPTION, "Cluster header %u is %llu bytes short.", s.number,
                  static_cast<unsigned long long>(BP_CLUSTER_SUMMARY_SIZE + table - summary_length));
  bp_cluster_header_t *h = bp_cluster_get_header(c);
  bp_cluster_header_set_integrity_tag(h, s.integrity_tag);
  error_stack_t *e = bp_cluster_header_load_table(h, summary + BP_CLUSTER_SUMMARY_SIZE, table,
                                                  s.count, s.compacted);
  uint64_t end = 0;
  if (e == nullptr) e = check_records(c, s.number, &end);
  uint64_t length = s.length;
  // A zero length with records present is worked out from the elements, rounded up to whole
  // blocks. An end of 1000 with blocks of 512 gives (1000 + 511) / 512 = 2 blocks, so 1024. A
  // block size of 0 means no rounding and also avoids the division.
  if (e == nullptr && length == 0 && s.count != 0)
    length = c->block_size == 0 ? end : (end + c->block_size - 1) / c->block_size * c->block_size;
  // The length must cover the elements and fit the capacity. This also catches a length rounded up
  // past the capacity just above.
  if (e == nullptr && (length < end || length > c->body_capacity))
    e = es_new(ES_CODE_CORRUPTION, "Cluster header %u gives a body length of %llu for %llu bytes "
               "of elements.", s.number, static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(end));
  if (e != nullptr) {
    // The table may be partly or wholly loaded by now, so the second reset keeps rejected records
    // from staying in the cluster.
    bp_cluster_reset(c, s.number, false);
    return e;
  }
  c->length = length;
  c->stored_length = length;
  bp_cluster_header_set_generation(h, s.generation);
  // Comes after the setters, since the header now agrees with the image it was read from and needs
  // no writing back.
  bp_cluster_header_set_clean(h);
  bp_cluster_check(c, CHECK_DEEP);
  return nullptr;
}

// Attaches the header and then, for a complete cluster, the body. If the body fails, the header
// has already been attached to the event. The caller receives the error with the attachment's name
// added.
error_stack_t *bp_cluster_quarantine(bp_cluster_t *c, quarantine_event_t *event, log_t *log,
                                     const char *label) {
  const uint32_t number = bp_cluster_get_number(c);
  std::string name = std::string(label) + " cluster header " + std::to_string(number);
  std::vector<uint8_t> image(bp_cluster_header_image_size(c->settings, c->states), 0);
  // The header is encoded again from the cluster in memory, so the attachment shows its present
  // state and not the bytes once read. The prefix in front of the summary stays zero from the
  // vector's initial fill.
  bp_cluster_write_header_summary(c, image.data() + BP_CLUSTER_IMAGE_PREFIX);
  error_stack_t *e = rs_quarantine_attach(event, log, name.c_str(), image.data(), image.size());
  if (e != nullptr) {
    es_add(e, "Error attaching %s to quarantine event.", name.c_str());
    return e;
  }
  if (!bp_cluster_is_complete(c)) return nullptr;
  // The padding is done before the pointer and length are taken for the attachment, so both
  // describe the padded body.
  bp_cluster_pad_body(c);
  name = std::string(label) + " cluster body " + std::to_string(number);
  e = rs_quarantine_attach(event, log, name.c_str(), bp_cluster_bytes(c), c->length);
  if (e != nullptr) {
    es_add(e, "Error attaching %s to quarantine event.", name.c_str());
    return e;
  }
  return nullptr;
}
