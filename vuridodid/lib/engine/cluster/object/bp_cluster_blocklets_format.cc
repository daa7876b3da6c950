// bp_cluster_blocklets_format: the table image, its one encoder and decoder.
//
// Image (S - 168 bytes, little-endian; offsets in the image):
//   0          4n    reference counts of records 0..n-1
//   4n         16    MD5 of bytes 0..4n-1 ("blocklet reference")
//   4n+16      nR    live records
//   4n+16+nR   tR    compacted records, from index cap-t up to cap-1
//   ...              zero bytes up to S-184
//   S-184      16    MD5 of bytes 4n+16..S-185 ("blocklet main")
// The readers take counts from outside (a header summary): they bound n
// and t against the table and the image before any digest range or copy.
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets_internal.h"

namespace {

const char kReference[] = "blocklet reference";
const char kMain[] = "blocklet main";

// Byte offset where the records start.
uint64_t records_at(uint64_t n) { return 4 * n + BP_CLUSTER_DIGEST_SIZE; }

// Empties the table as parse does: the reference-count override stays.
void empty(bp_cluster_blocklets_t *t) {
  const bool override_set = t->override_set;
  const uint32_t override_value = t->override_value;
  bp_cluster_blocklets_clear(t);
  t->override_set = override_set;
  t->override_value = override_value;
}

}  // namespace

bool bp_cluster_blocklets_counts_fit(const bp_settings_t *settings, bp_states_t *states,
                                     uint64_t image_size, uint64_t n, uint64_t t) {
  const uint64_t cap = bp_cluster_blocklets_capacity(settings, states);
  const uint64_t r = bp_cluster_blocklets_record_size(settings);
  if (n > cap || t > cap - n) return false;
  if (image_size < BP_CLUSTER_DIGEST_SIZE) return false;
  return records_at(n) + (n + t) * r <= image_size - BP_CLUSTER_DIGEST_SIZE;
}

void bp_cluster_blocklets_serialise(bp_cluster_blocklets_t *t, uint8_t *image,
                                    uint64_t image_size) {
  bp_cluster_blocklets_check(t);
  RS_ASSERT(image_size == bp_cluster_blocklets_image_size(t), "Wrong cluster header image size.");
  const uint64_t n = t->count, r = t->record_size;
  const uint64_t written = records_at(n) + (n + t->compacted_count) * r;
  RS_ASSERT(written + BP_CLUSTER_DIGEST_SIZE <= image_size, "Wrote too much data.");
  if (written + BP_CLUSTER_DIGEST_SIZE > image_size) return;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t v = t->reference_counts[i];
    for (int b = 0; b < 4; ++b) image[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  sf_md5_buffer(image, 4 * n, image + 4 * n);
  uint8_t *out = image + records_at(n);
  memcpy(out, t->records, n * r);
  out += n * r;
  memcpy(out, t->records + (uint64_t{t->capacity} - t->compacted_count) * r, t->compacted_count * r);
  out += t->compacted_count * r;
  uint8_t *digest = image + image_size - BP_CLUSTER_DIGEST_SIZE;
  memset(out, 0, static_cast<size_t>(digest - out));
  if (!t->main_digest_valid) {
    sf_md5_buffer(image + records_at(n), image_size - BP_CLUSTER_DIGEST_SIZE - records_at(n),
                  t->main_digest);
    t->main_digest_valid = true;
  }
  memcpy(digest, t->main_digest, BP_CLUSTER_DIGEST_SIZE);
}

bool bp_cluster_blocklets_check_digests(const uint8_t *image, uint64_t image_size, uint64_t n,
                                        const bp_settings_t *settings, bp_states_t *states,
                                        const char **failing_part) {
  *failing_part = nullptr;
  if (image_size != bp_cluster_blocklets_serialised_size(settings, states) - 168 ||
      !bp_cluster_blocklets_counts_fit(settings, states, image_size, n, 0)) {
    *failing_part = kReference;
    return false;
  }
  if (!sf_md5_check(image, 4 * n, image + 4 * n)) {
    *failing_part = kReference;
    return false;
  }
  const uint64_t main_at = image_size - BP_CLUSTER_DIGEST_SIZE;
  if (!sf_md5_check(image + records_at(n), main_at - records_at(n), image + main_at)) {
    *failing_part = kMain;
    return false;
  }
  return true;
}

error_stack_t *bp_cluster_blocklets_parse(bp_cluster_blocklets_t *t, const uint8_t *image,
                                          uint64_t image_size, uint32_t n, uint32_t c) {
  bp_cluster_blocklets_check(t);
  empty(t);
  if (image_size != bp_cluster_blocklets_image_size(t) ||
      !bp_cluster_blocklets_counts_fit(t->settings, t->states, image_size, n, c))
    return es_new(ES_CODE_CORRUPTION,
                  "Cluster header holds %u blocklets and %u compacted records, more than fit.", n,
                  c);
  const uint64_t r = t->record_size;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t *p = image + 4 * i;
    t->reference_counts[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                             uint32_t{p[3]} << 24;
  }
  memcpy(t->records, image + records_at(n), n * r);
  memcpy(t->records + (uint64_t{t->capacity} - c) * r, image + records_at(n) + n * r, c * r);
  t->count = n;
  t->compacted_count = c;
  // The body is one run of elements in table order; an offset past 2^32
  // cannot be a body's.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (offset > 0xFFFFFFFFu) {
      empty(t);
      return es_new(ES_CODE_CORRUPTION, "Cluster header blocklet %u lies beyond any body.", i);
    }
    t->offsets[i] = static_cast<uint32_t>(offset);
    offset += bp_cluster_blocklets_record_element_length(t, i);
    const uint32_t flags = bp_cluster_blocklets_record_flags(t, i);
    if (flags & BP_CLUSTER_BLOCKLET_DAMAGED) t->damaged_count++;
    if (flags & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION) t->skipped_compression_count++;
    if (flags & BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE) t->skipped_dedupe_count++;
    const uint32_t effective = t->override_set ? t->override_value : t->reference_counts[i];
    if (effective == 0) {
      t->unreferenced_count++;
      t->unreferenced_bytes += bp_cluster_blocklets_record_element_length(t, i);
    }
  }
  memcpy(t->main_digest, image + image_size - BP_CLUSTER_DIGEST_SIZE, BP_CLUSTER_DIGEST_SIZE);
  t->main_digest_valid = true;
  return nullptr;
}
