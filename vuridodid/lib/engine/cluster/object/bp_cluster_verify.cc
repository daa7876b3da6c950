// bp_cluster_verify: attaching a body read from disk, verifying every
// blocklet of a complete cluster, and rebuilding its header from the body
// (the scan is bp_cluster_scan) when they do not agree.
//
// Reconstruction never loses a referenced blocklet silently: each old
// record the scan did not find again becomes a placeholder flagged damaged
// (repair can refill it), and the result is then a code-6 finding. Data
// faults are code 6 and the cluster still counts as verified; any other
// failure (memory, a broken context) ends the operation unchanged.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_internal.h"

namespace {

// Takes over both arguments: when a is set, b is freed and a is returned. Argument order therefore
// decides which fault the caller reports.
error_stack_t *merge(error_stack_t *a, error_stack_t *b) {
  if (a == nullptr) return b;
  es_free(b);
  return a;
}

// True for success as well as for corruption, since in both cases the outcome concerns the data
// and the cluster stays usable. False means the operation itself failed, and callers then undo
// their work or drop the body.
bool is_finding(const error_stack_t *e) {
  return e == nullptr || es_get_code(e) == ES_CODE_CORRUPTION;
}

// A block of 0 turns rounding off. With block 4096, a value of 4097 gives 8192, while 4096 stays
// 4096.
uint64_t round_up(uint64_t value, uint64_t block) {
  return block == 0 ? value : (value + block - 1) / block * block;
}

// Digests of a run of records taken ahead in one many-buffer call (the
// parallel MD5 for the md5 row), so the in-order checks below only compare.
// Taking them ahead changes nothing: a record is hashed only when the
// checks before its hash would pass, and the verdicts (flags, log lines,
// the first fault) still come in record order.
constexpr uint32_t kBatchRecords = 64;

// Three states occur: hashed, with the digest filled; expanded but not hashed, when the
// decompressed bytes do not match the record's length; and neither, when check_record has to work
// from the element itself.
struct prehashed_t {
  bool hashed = false;
  const uint8_t *expanded = nullptr;  // the decompressed element, in a context slot
  uint64_t size = 0;                  // its length
  // Holds a value only when hashed is true and bp_cluster_context_hash_many has run.
  uint8_t digest[SF_MAX_WIDTH];
};

// Covers records [first, end). A slot's index is the record index less first, but the entries in
// records are packed without holes, so entry k need not belong to slot k; its digest pointer leads
// back to the right slot.
struct batch_t {
  uint32_t first = 0, end = 0;
  prehashed_t slots[kBatchRecords];
  sg_vector_record_t records[kBatchRecords];
};

// Fills the batch with records [first, ...): up to kBatchRecords of them,
// and no more decompressed ones than the context has slots.
void prehash(bp_cluster_t *c, bp_cluster_context_t *context, uint32_t first, bool decompress,
             batch_t *b) {
  bp_cluster_header_t *h = c->header;
  const uint32_t n = bp_cluster_get_blocklet_count(c);
  const uint32_t slot_count = bp_cluster_context_get_slot_count(context);
  uint32_t slots_used = 0, count = 0;
  b->first = first;
  uint32_t i = first;
  for (; i < n && i - first < kBatchRecords; ++i) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_header_get_info(h, i, &info);
    const bool compressed = (info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) != 0;
    // Ends the batch instead of skipping the record, so the next batch starts at this one with
    // every slot free again. With 8 slots and 20 compressed records the batches end at 8, 16 and
    // 20. Progress relies on the context having at least one slot.
    if (compressed && decompress && slots_used == slot_count) break;
    prehashed_t &p = b->slots[i - first];
    // The batch object is used again for each run, so results of the previous run must be cleared
    // before any of the skips below; otherwise check_record would compare an old digest with this
    // record.
    p.hashed = false;
    p.expanded = nullptr;
    p.size = 0;
    if (info.flags & BP_CLUSTER_BLOCKLET_DAMAGED) continue;
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32
    // bits and pass. It has to precede the reads of the element below.
    if (uint64_t{info.offset} + info.element_length > c->length) continue;
    const uint8_t *element = bp_cluster_bytes(c) + info.offset;
    const uint8_t *data = nullptr;
    if (!compressed) {
      if (info.element_length < 4 || en_load_le32(element) != info.data_length) continue;
      data = element + 4;
    } else {
      if (!decompress) continue;
      if (info.element_length < 4 || en_load_le32(element) != BP_CLUSTER_COMPRESSED_MARKER) continue;
      uint8_t *out = bp_cluster_context_get_slot(context, slots_used++);
      uint64_t size = 0;
      // No log is passed, because a failure here may concern a record that an earlier fault keeps
      // from being reached. check_record passes the real log when it repeats the work in record
      // order.
      error_stack_t *e = bp_cluster_header_decompress_element_to(h, nullptr, context, element,
                                                                 info.element_length, out, &size);
      if (e != nullptr) {
        // The in-order check decompresses it again and gives the verdict.
        es_free(e);
        continue;
      }
      // Set before the length test, so check_record can use the decompressed bytes even when no
      // digest is taken, and reports the mismatch without decompressing twice.
      p.expanded = out;
      p.size = size;
      // The expanded element carries its own 4-byte length prefix: a data length of 100 needs a
      // size of at least 104, or hashing would run past the decompressed bytes.
      if (size < 4 || en_load_le32(out) != info.data_length || size < uint64_t{info.data_length} + 4) continue;
      data = out + 4;
    }
    p.hashed = true;
    b->records[count++] = sg_vector_record_t{data, info.data_length, p.digest};
  }
  b->end = i;
  // The digests are written here, although hashed was set earlier, so nothing may read a slot's
  // digest before this call returns.
  bp_cluster_context_hash_many(context, b->records, count);
}

// The first fault of record i, or null; p: its digest taken ahead, or null.
error_stack_t *check_record(bp_cluster_t *c, log_t *log, bp_cluster_context_t *context,
                            uint32_t i, bool decompress, const prehashed_t *p) {
  bp_cluster_header_t *h = c->header;
  signature_t *signature = bp_cluster_context_get_signature(context);
  bp_cluster_blocklet_info_t info;
  bp_cluster_header_get_info(h, i, &info);
  // Needs no look at the body. A placeholder left by an earlier reconstruction carries this flag
  // too, so a cluster that still holds one fails here and is rebuilt again at its next full check.
  if (info.flags & BP_CLUSTER_BLOCKLET_DAMAGED) return bp_cluster_data_error("#CE231AFE");
  if (uint64_t{info.offset} + info.element_length > c->length)
    return bp_cluster_data_error("#80A0DF2C");
  const uint8_t *element = bp_cluster_bytes(c) + info.offset;
  const uint64_t whole = uint64_t{info.data_length} + 4;
  if (!(info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED)) {
    error_stack_t *e = bp_cluster_check_element_header(element, info.element_length, info.data_length);
    if (e != nullptr) return e;
    // The digest taken ahead replaces only the hashing. The element header was checked just above
    // either way, so a wrong prefix is reported before a wrong hash.
    if (p != nullptr && p->hashed)
      return bp_cluster_header_check_digest(h, log, i, p->digest, sg_object_width(signature),
                                            bp_blocklet_hash_bytes(&info.hash), false, false);
    return bp_cluster_header_check_hash(h, log, signature, i, element + 4, info.data_length,
                                        bp_blocklet_hash_bytes(&info.hash), false, false);
  }
  error_stack_t *e =
      bp_cluster_check_element_header(element, info.element_length, BP_CLUSTER_COMPRESSED_MARKER);
  if (e != nullptr) return e;
  if (decompress) {
    uint64_t size = 0;
    const uint8_t *buffer = nullptr;
    // expanded and hashed are tested separately, since bytes can be at hand without a digest. With
    // neither, the element is decompressed into the context's own buffer and hashed from there.
    if (p != nullptr && p->expanded != nullptr) {
      buffer = p->expanded;
      size = p->size;
    } else {
      e = bp_cluster_header_decompress_element(h, log, context, element, info.element_length, &size);
      if (e != nullptr) {
        // Only corruption marks the record. A failure such as lack of memory says nothing about
        // the data and must not leave a damaged flag behind.
        if (es_get_code(e) == ES_CODE_CORRUPTION)
          bp_cluster_header_set_flag(h, i, BP_CLUSTER_BLOCKLET_DAMAGED, true);
        return e;
      }
      buffer = bp_cluster_context_get_buffer(context);
    }
    // The hash covers info.data_length bytes after the prefix, so the prefix and size checks come
    // first and the hash is reached only if both pass.
    e = bp_cluster_check_element_header(buffer, size, info.data_length);
    if (e == nullptr) e = bp_cluster_header_check_length(h, log, i, info.data_length, size);
    if (e == nullptr) {
      if (p != nullptr && p->hashed)
        e = bp_cluster_header_check_digest(h, nullptr, i, p->digest, sg_object_width(signature),
                                           bp_blocklet_hash_bytes(&info.hash), true, false);
      else
        e = bp_cluster_header_check_hash(h, nullptr, signature, i, buffer + 4, info.data_length,
                                         bp_blocklet_hash_bytes(&info.hash), true, false);
    }
    return e;
  }
  RS_ASSERT(info.element_length >= 4, "Compressed blocklet length is too small.");
  // Without decompression the block is checked against its expected expanded length, for example
  // 104 for 100 bytes of data, but the record's hash is not compared. A pass is therefore weaker
  // than with decompress set.
  e = bp_compressed_block_check(log, element + 4, info.element_length - uint64_t{4}, whole);
  if (e == nullptr) return nullptr;
  es_add(e, "Compressed blocklet in cluster %u is corrupt.", h->number);
  es_add(e, "BLOB or blocklet data is missing or corrupt.");
  // Whatever code the check gave, it becomes corruption, which is what makes bp_cluster_verify go
  // on to rebuild.
  es_set_code(e, ES_CODE_CORRUPTION);
  bp_cluster_header_set_flag(h, i, BP_CLUSTER_BLOCKLET_DAMAGED, true);
  return e;
}

// Every record in order, their hashes taken a batch at a time.
error_stack_t *check_records(bp_cluster_t *c, log_t *log, bp_cluster_context_t *context, bool decompress) {
  const uint32_t n = bp_cluster_get_blocklet_count(c);
  std::unique_ptr<batch_t> b(new batch_t);
  error_stack_t *e = nullptr;
  // The outer loop has no step of its own: the inner one moves i to b->end, where the next batch
  // begins. The first fault stops both, as one is enough to call for a rebuild of the whole
  // cluster.
  for (uint32_t i = 0; i < n && e == nullptr;) {
    prehash(c, context, i, decompress, b.get());
    for (; i < b->end && e == nullptr; ++i)
      e = check_record(c, log, context, i, decompress, &b->slots[i - b->first]);
  }
  return e;
}

// The new header's records in body order, re-appended into a fresh header.
void sort_by_offset(bp_cluster_t *c) {
  bp_cluster_header_t *scanned = c->header;
  const uint32_t n = bp_cluster_header_get_count(scanned);
  std::vector<bp_cluster_blocklet_info_t> infos(n);
  for (uint32_t i = 0; i < n; ++i) bp_cluster_get_stored_info(c, i, &infos[i]);
  // The scan appends in the order its passes find elements, so offsets can arrive as 0, 900, 400.
  // lay_out walks the records by index and needs them as 0, 400, 900.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const bp_cluster_blocklet_info_t &a, const bp_cluster_blocklet_info_t &b) {
                     return a.offset < b.offset;
                   });
  bp_cluster_header_t *fresh = bp_cluster_header_init(scanned->number, c->settings, c->states);
  fresh->integrity_tag = scanned->integrity_tag;
  fresh->generation = scanned->generation;
  fresh->status = scanned->status;
  for (const bp_cluster_blocklet_info_t &r : infos)
    bp_cluster_header_append(fresh, r.data_length, r.input_length, r.offset, r.element_length,
                             bp_blocklet_hash_bytes(&r.hash), r.flags, r.reference_count);
  // The cluster is switched to the new header before the scanned one is destroyed, so any pointer
  // to the scanned header is dead once this returns.
  c->header = fresh;
  bp_cluster_header_destroy(scanned);
}

// Each new record takes what the old header knew of the same hash; the
// element's own form (compressed or not) is what the body shows.
void carry_over(bp_cluster_t *c, bp_cluster_header_t *old, std::vector<uint8_t> &seen,
                bp_statistics_t *statistics, log_t *log) {
  bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(c->header);
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(t); ++i) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_stored_info(c, i, &info);
    const int64_t j = bp_cluster_header_find(old, &info.hash);
    // The old header does not know this hash. The record keeps what add_element gave it, including
    // the reconstructed flag and the tenure threshold as its reference count.
    if (j < 0) {
      if (statistics != nullptr)
        bp_statistics_add2(statistics, log, BP_STAT_TENURE_BLOCKLETS, 1, BP_STAT_TENURE_BYTES,
                           info.input_length);
      continue;
    }
    // Tells reconstruct that this old record was found; those left at 0 count as lost.
    seen[static_cast<size_t>(j)] = 1;
    bp_cluster_blocklet_info_t before;
    bp_cluster_blocklets_get_info(bp_cluster_header_get_blocklets(old), static_cast<uint32_t>(j), &before);
    const uint32_t form = info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED;
    // The old flags replace the scan's, including its reconstructed flag, except for two. Damaged
    // is dropped because the data was just read and its hash matches, and compressed follows the
    // body: an old compressed record found uncompressed loses the flag.
    info.flags = (before.flags & ~(BP_CLUSTER_BLOCKLET_DAMAGED | BP_CLUSTER_BLOCKLET_COMPRESSED)) | form;
    if (form) info.flags &= ~BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION;
    info.input_length = before.input_length;
    // Replaces the tenure threshold the scan had put in as the count. Offset and element length
    // stay as scanned, since they describe where the element lies now.
    info.reference_count = bp_cluster_blocklets_get_stored_reference_count(
        bp_cluster_header_get_blocklets(old), static_cast<uint32_t>(j));
    bp_cluster_blocklets_set_info(t, i, &info);
  }
}

// Elements moved down to lie back to back from offset 0.
void lay_out(bp_cluster_t *c) {
  bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(c->header);
  uint8_t *bytes = bp_cluster_bytes(c);
  uint64_t running = 0;
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(t); ++i) {
    const uint32_t offset = bp_cluster_blocklets_get_offset(t, i);
    const uint32_t length = bp_cluster_blocklets_get_element_length(t, i);
    // Offsets must not decrease below the write position: then each move goes downwards and cannot
    // overwrite an element still to be moved. That is why sort_by_offset runs first.
    RS_ASSERT(length == 0 || offset >= running,
              "Illegal serialised offset, serialised offset %u, offset %u.", offset,
              static_cast<uint32_t>(running));
    if (length != 0 && offset != running) {
      // Source and target may overlap: 50 bytes at offset 110 moved down to 104 share 44 bytes, so
      // memcpy would not do.
      memmove(bytes + running, bytes + offset, length);
      bp_cluster_set_modified(c, BP_CLUSTER_STATUS_BODY_MODIFIED);
    }
    bp_cluster_blocklets_set_offset(t, i, static_cast<uint32_t>(running));
    running += length;
  }
  // The cluster's length is now the plain sum of its elements. Elements of 104 and 50 bytes found
  // at 0 and 200 end up at 0 and 104, with length 154.
  c->length = running;
  // A body read from disk may be any length; padding needs whole blocks.
  const uint64_t have = bp_cluster_body_get_length(c->body);
  if (c->block_size != 0 && have % c->block_size != 0)
    bp_cluster_body_set_length(c->body, round_up(have, c->block_size));
  bp_cluster_pad_body(c);
}

// Owns the swap of headers: on a finding or success the old header is destroyed and a new one is
// in place; on any other failure the old one is put back. The decompress choice of
// bp_cluster_verify plays no part, as the scan expands every compressed element it accepts.
error_stack_t *reconstruct(bp_cluster_t *c, log_t *log, bp_statistics_t *statistics,
                           bp_cluster_context_t *context, bp_cluster_rebuild_counters_t *counters) {
  bp_cluster_header_t *old = c->header;
  bp_cluster_header_t *scanned = bp_cluster_header_init(old->number, c->settings, c->states);
  scanned->integrity_tag = old->integrity_tag;
  scanned->generation = old->generation;
  scanned->status = old->status;
  // Must precede the scan, which appends what it finds to the cluster's current header. The old
  // header stays alive beside it for its offsets and for carry_over.
  c->header = scanned;
  bp_cluster_scan_t scan{c, old, context, log, counters, statistics};
  error_stack_t *result = bp_cluster_scan_body(&scan);
  if (!is_finding(result)) {
    c->header = old;
    bp_cluster_header_destroy(scanned);
    return result;
  }
  // scanned must not be used after this call, which destroys it and leaves a sorted copy in
  // c->header.
  sort_by_offset(c);
  std::vector<uint8_t> seen(bp_cluster_header_get_count(old), 0);
  carry_over(c, old, seen, statistics, log);
  lay_out(c);
  bool lost = false;
  for (uint32_t j = 0; j < seen.size(); ++j) {
    if (seen[j]) continue;
    // Set for an unreferenced record too: its loss is reported, but only records with a nonzero
    // reference count get a placeholder.
    lost = true;
    bp_cluster_blocklet_info_t info;
    bp_cluster_header_get_info(old, j, &info);
    if (info.reference_count != 0) bp_cluster_add_placeholder(c, log, &info);
  }
  // Lost blocklets are the finding that matters: it leads the result.
  if (lost) result = merge(bp_cluster_data_error("#D2DC47A0"), result);
  // Damage flags set by check_record went into the old header, so this has to happen before that
  // header is destroyed.
  bp_cluster_header_merge_damage_noticed(c->header, old);
  bp_cluster_header_destroy(old);
  bp_cluster_set_modified(c, BP_CLUSTER_STATUS_HEADER_MODIFIED);
  return result;
}

}  // namespace

// An incomplete cluster returns null without being marked verified, so null alone does not mean
// the data was checked. With skip_check the records are not checked and the rebuild starts at
// once.
error_stack_t *bp_cluster_verify(bp_cluster_t *c, log_t *log, bp_statistics_t *statistics,
                                 bp_cluster_context_t *context,
                                 bp_cluster_rebuild_counters_t *counters, bool decompress,
                                 bool skip_check) {
  bp_cluster_check(c, CHECK_MEDIUM);
  if (!c->complete) return nullptr;
  bp_cluster_context_t *own = nullptr;
  if (context == nullptr) context = own = bp_cluster_context_create(c->settings, c->states);
  bp_cluster_rebuild_counters_t local{0};
  // The scan increments the found counter without testing the pointer, so it needs a real object
  // even when the caller wants no count.
  if (counters == nullptr) counters = &local;
  error_stack_t *e = nullptr;
  // For such a context the cluster is marked verified without its records being read, even when
  // skip_check asks for a rebuild.
  if (bp_cluster_context_is_pool_type(context)) {
    c->verified = 1;
  } else {
    bool rebuild = skip_check;
    if (!skip_check) {
      e = check_records(c, log, context, decompress);
      if (e == nullptr) {
        c->verified = 1;
      } else if (es_get_code(e) == ES_CODE_CORRUPTION) {
        BP_LOG(log, LOG_LEVEL_WARNING, "Cluster %u contains corrupt data.", bp_cluster_get_number(c));
        // The result comes from the rebuild, not from this check: if the scan meets no fault and
        // finds every old record again, the caller gets null.
        es_free(e);
        e = nullptr;
        rebuild = true;
      }
    }
    if (rebuild) {
      e = reconstruct(c, log, statistics, context, counters);
      if (is_finding(e)) c->verified = 1;
    }
  }
  if (own != nullptr) bp_cluster_context_destroy(own);
  return e;
}

// Still rebuilds the header and may move elements when a record proves corrupt; it only leaves out
// statistics and counters.
error_stack_t *bp_cluster_verify_simple(bp_cluster_t *c, log_t *log,
                                        bp_cluster_context_t *context, bool decompress) {
  return bp_cluster_verify(c, log, nullptr, context, nullptr, decompress, false);
}

error_stack_t *bp_cluster_attach_body_counted(bp_cluster_t *c, log_t *log,
                                              bp_statistics_t *statistics,
                                              bp_cluster_body_t *body, bool repair,
                                              bp_cluster_rebuild_counters_t *counters) {
  bp_cluster_check(c, CHECK_MEDIUM);
  RS_ASSERT(!c->complete, "Cluster is already complete.");
  RS_ASSERT(c->scratch == nullptr, "Blocklet buffer is already allocated.");
  if (c->complete) return bp_cluster_data_error("#43DFEB2B");
  const uint64_t p = bp_cluster_body_get_length(body);
  const uint64_t u = c->length;
  c->complete = 1;
  c->body = body;
  c->scratch = static_cast<uint8_t *>(mem_calloc(c->maximum_blocklet_length + 4));
  // Compares lengths only and does not set verified. With a cluster length of 5000 and blocks of
  // 4096, bodies of 5000 and 8192 bytes are accepted.
  if (p == u || p == round_up(u, c->block_size)) return nullptr;
  error_stack_t *e = nullptr;
  if (!repair) {
    e = bp_cluster_data_error("#43DFEB2A");
  } else {
    const uint64_t widest = std::max(p, u);
    e = bp_cluster_body_resize(body, log, "07BD98C7", widest);
    if (e == nullptr) {
      // p is the length before the resize, so just the added bytes are filled: 3000 to 4999 for p
      // 3000 and u 5000, none when the body was the longer. The scan then takes them for padding.
      memset(bp_cluster_body_get_buffer(body) + p, BP_CLUSTER_PAD_BYTE, widest - p);
      BP_LOG(log, LOG_LEVEL_WARNING, "Cluster %u contains corrupt data.", bp_cluster_get_number(c));
      e = bp_cluster_verify(c, log, statistics, nullptr, counters, true, true);
    }
    if (is_finding(e)) {
      // Both lengths are read afresh, because the rebuild sets c->length and may also change the
      // body's length.
      const uint64_t s = c->length;
      const uint64_t have = bp_cluster_body_get_length(body);
      if (have != s && have != round_up(s, c->block_size)) {
        error_stack_t *r = bp_cluster_body_resize(body, log, "8FFB2F01", s);
        if (r != nullptr) {
          es_free(e);
          e = r;
        } else if (have < s) {
          memset(bp_cluster_body_get_buffer(body) + have, BP_CLUSTER_PAD_BYTE, s - have);
        }
      }
      // Asked again because a failed resize has replaced e; the body is then dropped below.
      if (is_finding(e)) {
        bp_cluster_set_modified(c, BP_CLUSTER_STATUS_HEADER_MODIFIED | BP_CLUSTER_STATUS_BODY_MODIFIED |
                                       BP_CLUSTER_STATUS_BODY_SHRANK);
        c->verified = 1;
      }
    }
  }
  // Without repair a length mismatch always ends here with the body dropped. With repair, a
  // corruption result still leaves the body attached.
  if (!is_finding(e) || !repair) bp_cluster_drop_body(c);
  return e;
}

error_stack_t *bp_cluster_attach_body(bp_cluster_t *c, log_t *log, bp_cluster_body_t *body,
                                      bool repair) {
  bp_cluster_rebuild_counters_t counters{0};
  return bp_cluster_attach_body_counted(c, log, nullptr, body, repair, &counters);
}

// Takes over the body: the cluster holds it after success or a finding, and it is destroyed here
// after any other failure, so the caller must not use it then.
error_stack_t *bp_cluster_rebuild_header(log_t *log, uint32_t number, bp_cluster_body_t *body,
                                         bp_cluster_t *c, bp_statistics_t *statistics) {
  bp_cluster_reset(c, number, false);
  bp_cluster_rebuild_counters_t counters{0};
  error_stack_t *e = bp_cluster_attach_body_counted(c, log, statistics, body, true, &counters);
  if (is_finding(e)) {
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Cluster header %u was reconstructed. Cluster contains %u blocklets.", number,
           counters.found);
    return e;
  }
  bp_cluster_body_destroy(body);
  return e;
}
