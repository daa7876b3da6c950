/*
 * Lists a stored BLOB as blocklet records and reads the bytes of chosen blocklets into a caller's
 * buffer. Open makes the state the other calls share; list turns BLOB entries into records, and
 * the fetch and start calls take these back, lay out the buffer and hand the work to the retrieve
 * queue. A started job must be collected by a wait call, which frees the job's array. Once fail
 * has run, only the check, wait_job and destroy calls still accept the object. The functions at
 * the end offer the same through untyped callbacks.
 */
#include "vuridodid/lib/engine/local/bp_retrieve_parsed.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/local/bp_retrieve_queue.h"
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_blocklet_hash.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

// The entry flag that marks a hole in a non-linear BLOB.
constexpr uint32_t kEntryHole = 16;

// One open BLOB, made by open and deleted by destroy. The magic numbers stand at both ends so that
// the check can notice a freed or overwritten object.
struct bp_retrieve_parsed_t {
  uint32_t magic1;
  bp_transaction_t *transaction;
  // When false, destroy finishes the transaction's operation; when true, that is left to the
  // caller.
  bool in_operation;
  int64_t group;
  // Lets record_of pass on the pattern flag and fill value; without it a pattern entry is listed
  // with neither.
  bool report_patterns;
  bp_retrieve_queue_t *retrieve_queue;
  std::vector<uint8_t> tag;
  // Names the BLOB in error messages.
  std::string hex;
  bp_blob_t *blob;
  // Entry number of the next blocklet to fetch. start_numbers, which is given its entry numbers,
  // neither reads nor moves it.
  uint64_t blocklet_position;
  // Entry number of the next blocklet to list. It moves on its own, so records can be listed well
  // before their bytes are fetched.
  uint64_t parsed_position;
  // Set by fail and never cleared; live refuses the object from then on.
  bool failed;
  uint32_t compression;  // setting 5
  // Handed to the queue by start_numbers only; the other reads do not use it.
  uint64_t must_decompress;
  uint32_t magic2;
};

namespace {

// Guard for calls that need a usable object. Destroy and wait_job use the plain check instead,
// since they must still release what is held after a failure.
void live(const bp_retrieve_parsed_t *p) {
  bp_retrieve_parsed_check(p);
  RS_ASSERT(!p->failed, "Attempt to continue on error.");
}

// Code 6 marks the BLOB (an error of that write is dropped); the object
// fails whatever the code.
error_stack_t *fail(bp_retrieve_parsed_t *p, log_t *log, error_stack_t *e) {
  RS_ASSERT(e != nullptr, "No error stack.");
  if (es_get_code(e) == 6) es_free(bp_retrieve_mark_corrupt(p->blob, log));
  p->failed = true;
  es_add(e, "Error retrieving BLOB %s.", p->hex.c_str());
  return e;
}

// A record from a stored entry that the parsed-blocklet rules refuse: the
// list (or the cluster it names) is damaged.
error_stack_t *bad_record(error_stack_t *e) {
  // Replaces the code the record check gave, so a bad stored entry is reported as corruption and
  // not as some other kind of error.
  es_set_code(e, ES_CODE_CORRUPTION);
  es_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

// The record of one BLOB entry (full hashes).
error_stack_t *record_of(const bp_retrieve_parsed_t *p, const bp_blob_blocklet_t *entry, bp_parsed_blocklet_t *out) {
  // list comes here only for BLOBs with the full-hash flag, so this width is the whole hash and no
  // cluster has to be read.
  const uint64_t width = bp_blob_get_list_hash_width(p->blob);
  uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH];
  bp_blob_blocklet_get_hash(entry, hash, width);
  const bool meta = bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_METADATA);
  const bool pattern = bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_PATTERN);
  uint32_t flags = 0;
  uint32_t fill = 0;
  if (meta) flags |= BP_PARSED_BLOCKLET_META_DATA;
  if (bp_blob_blocklet_has_flag(entry, kEntryHole)) flags |= BP_PARSED_BLOCKLET_HOLE;
  if (p->report_patterns && pattern) {
    flags |= BP_PARSED_BLOCKLET_PATTERN;
    fill = bp_blob_blocklet_get_pattern(entry);
  }
  const uint64_t length = bp_blob_blocklet_get_data_length(entry);
  // The input length depends on the kind: with a data length of 100, a metadata blocklet gets 0
  // and any other gets 100.
  error_stack_t *e = bp_parsed_blocklet_init(out, nullptr, length, 0, meta ? 0 : length,
                                             bp_blob_blocklet_get_covered_length(entry), flags,
                                             bp_blob_blocklet_get_cluster(entry), fill, hash, width);
  return e == nullptr ? nullptr : bad_record(e);
}

// The record of one entry of a BLOB that keeps hash prefixes only: the
// full hash and the blocklet's lengths from its cluster.
error_stack_t *record_from_cluster(const bp_retrieve_parsed_t *p, const bp_blob_blocklet_t *entry,
                                   const bp_cluster_t *cluster, bp_parsed_blocklet_t *out) {
  // Refused before the cluster is searched: a BLOB that keeps only prefixes may not hold patterns.
  if (bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_PATTERN)) {
    error_stack_t *e = es_new(ES_CODE_CORRUPTION, "Pattern blocklets require the full hash.");
    es_add(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
  }
  uint8_t prefix[8] = {0};
  bp_blob_blocklet_get_hash(entry, prefix, sizeof prefix);
  const int64_t k = bp_cluster_find_blocklet_by_prefix(cluster, bp_blocklet_hash_key_of(prefix, sizeof prefix));
  bp_cluster_blocklet_info_t info;
  // info is filled only when the prefix was found, so the check below has to test k < 0 first; the
  // short circuit then keeps the unset info from being read.
  if (k >= 0) bp_cluster_get_blocklet_info(cluster, static_cast<uint32_t>(k), &info);
  const bool meta = bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_METADATA);
  // For a listed length of 4096 the cluster must give data length 4096 and, unless the blocklet is
  // metadata, input length 4096 as well.
  const uint64_t length = bp_blob_blocklet_get_data_length(entry);
  // The cluster must agree with the list on what the blocklet is.
  if (k < 0 || info.data_length != length || meta != ((info.flags & BP_CLUSTER_BLOCKLET_META_DATA) != 0) ||
      (!meta && info.input_length != length)) {
    error_stack_t *e = es_new(ES_CODE_CORRUPTION, "Internal reference #07D786E3.");
    es_add(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
  }
  uint32_t flags = meta ? uint32_t{BP_PARSED_BLOCKLET_META_DATA} : 0u;
  if (bp_blob_blocklet_has_flag(entry, kEntryHole)) flags |= BP_PARSED_BLOCKLET_HOLE;
  if ((info.flags & BP_CLUSTER_BLOCKLET_COLLISION) != 0) flags |= BP_PARSED_BLOCKLET_COLLIDED;
  // Only when the setting is neither 0 nor 6 does a blocklet stored uncompressed, with no mark
  // that compression was skipped, count as incompressible.
  if (p->compression != 0 && p->compression != 6 &&
      (info.flags & (BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION)) == 0)
    flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
  error_stack_t *e = bp_parsed_blocklet_init(out, nullptr, length, 0, info.input_length,
                                             bp_blob_blocklet_get_covered_length(entry), flags,
                                             bp_blob_blocklet_get_cluster(entry), 0, info.hash.bytes, info.hash.width);
  return e == nullptr ? nullptr : bad_record(e);
}

// The bytes a record takes in the buffer: with length 8192 and compressed length 3000 this is 3000
// if the compressed flag is set, otherwise 8192.
uint64_t data_length_of(const bp_parsed_blocklet_t *r) {
  return (r->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? r->compressed_length : r->length;
}

// A pattern is described by its pattern value with key and cluster 0, any other blocklet by key
// and cluster with pattern 0. The key is made from the record's hash, as the list entry may hold
// only a prefix.
void retrieve_record(const bp_blob_blocklet_t *entry, uint8_t *place, uint64_t length, bp_parsed_blocklet_t *r,
                     bp_retrieve_blocklet_t *out) {
  if (bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_PATTERN))
    bp_retrieve_blocklet_init(out, r, place, 0, 0, bp_blob_blocklet_get_pattern(entry), length);
  else
    bp_retrieve_blocklet_init(out, r, place, bp_blocklet_hash_key_of(r->hash.bytes, r->hash.width),
                              bp_blob_blocklet_get_cluster(entry), 0, length);
}

// Records in order while they fit, each at the next place in the buffer.
error_stack_t *prepare(bp_retrieve_parsed_t *p, log_t *log, uint8_t *buffer, uint64_t size,
                       bp_parsed_blocklet_t *records, uint64_t n, std::vector<bp_retrieve_blocklet_t> *out) {
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(p->blob);
  uint64_t used = 0;
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t length = data_length_of(&records[i]);
    // Stopping here is no error; the caller sees from out how many fit. With size 10000 and three
    // lengths of 4096, two are taken and 1808 bytes stay unused. As used never exceeds size, the
    // subtraction cannot wrap.
    if (length > size - used) break;
    e = bp_blob_get_blocklet(p->blob, p->blocklet_position + i, log, entry);
    if (e != nullptr) break;
    bp_retrieve_blocklet_t r;
    retrieve_record(entry, buffer + used, length, &records[i], &r);
    // Set before the bytes arrive; they can be read only once the job has been waited for.
    records[i].data = buffer + used;
    out->push_back(r);
    used += length;
  }
  bp_blob_blocklet_destroy(entry);
  return e;
}

}  // namespace

void bp_retrieve_parsed_check(const bp_retrieve_parsed_t *p) {
  RS_ASSERT(p != nullptr, "Retrieve parsed is NULL.");
  RS_ASSERT(p->magic1 == BP_RETRIEVE_PARSED_MAGIC1, "Retrieve parsed mag1.");
  RS_ASSERT(p->magic2 == BP_RETRIEVE_PARSED_MAGIC2, "Retrieve parsed mag2.");
}

// A BLOB that cannot be opened leaves *out null, with nothing to destroy. The tag is copied, so
// the caller's bytes need not outlive the call.
error_stack_t *bp_retrieve_parsed_open(bp_transaction_t *t, bool in_operation, const uint8_t *tag,
                                       uint64_t tag_length, int64_t group, bool report_patterns, log_t *log,
                                       bp_retrieve_parsed_t **out) {
  *out = nullptr;
  bp_retrieve_blob_t opened;
  error_stack_t *e = bp_retrieve_open_blob(t, in_operation, tag, tag_length, "ED88DCE4", log, &opened);
  if (e != nullptr) return e;
  bp_blob_t *b = opened.blob;
  bp_retrieve_queue_t *queue = opened.queue;
  const std::string &hex = opened.hex;
  // The empty parentheses zero the members not set below, so both positions start at 0 and failed
  // starts false.
  bp_retrieve_parsed_t *p = new bp_retrieve_parsed_t();
  p->magic1 = BP_RETRIEVE_PARSED_MAGIC1;
  p->magic2 = BP_RETRIEVE_PARSED_MAGIC2;
  p->transaction = t;
  p->in_operation = in_operation;
  p->group = group;
  p->report_patterns = report_patterns;
  p->retrieve_queue = queue;
  p->tag.assign(tag, tag + tag_length);
  p->hex = hex;
  p->blob = b;
  p->compression = bp_transaction_get_vuridodid(t)->compression_function;
  p->must_decompress = BP_RETRIEVE_QUEUE_DECODE_ALL;
  *out = p;
  return nullptr;
}

// Accepts a failed object too. Jobs must be waited for before this, because the wait calls need
// the object and only they free a job's array.
void bp_retrieve_parsed_destroy(bp_retrieve_parsed_t *p) {
  bp_retrieve_parsed_check(p);
  // The BLOB goes first, while the operation it was opened in is still running.
  bp_blob_destroy(p->blob);
  if (!p->in_operation) bp_transaction_finish_operation(p->transaction);
  // The dead values give a later use of the stale pointer a chance to trip the check.
  p->magic1 = BP_RETRIEVE_PARSED_MAGIC1_DEAD;
  p->magic2 = BP_RETRIEVE_PARSED_MAGIC2_DEAD;
  delete p;
}

// Takes effect for later start_numbers calls; a job already queued was given the earlier value.
void bp_retrieve_parsed_set_decompress(bp_retrieve_parsed_t *p, uint64_t must_decompress) {
  live(p);
  p->must_decompress = must_decompress;
}

uint64_t bp_retrieve_parsed_get_blocklet_position(const bp_retrieve_parsed_t *p) {
  live(p);
  return p->blocklet_position;
}
// The position is not checked here. At or past the end, more_blocklets turns false; fetch and
// fetch_list assert that position plus n stays within the BLOB.
void bp_retrieve_parsed_set_blocklet_position(bp_retrieve_parsed_t *p, uint64_t position) {
  live(p);
  p->blocklet_position = position;
}
uint64_t bp_retrieve_parsed_get_parsed_position(const bp_retrieve_parsed_t *p) {
  live(p);
  return p->parsed_position;
}
// Setting it back lists the same entries again; at or past the blocklet count, list returns
// nothing.
void bp_retrieve_parsed_set_parsed_position(bp_retrieve_parsed_t *p, uint64_t position) {
  live(p);
  p->parsed_position = position;
}
uint64_t bp_retrieve_parsed_get_blocklet_count(const bp_retrieve_parsed_t *p) {
  live(p);
  return bp_blob_get_blocklet_count(p->blob);
}
// Speaks of fetching, not listing: with 10 blocklets and a fetch position of 10 it is false,
// wherever the listing position stands.
bool bp_retrieve_parsed_more_blocklets(const bp_retrieve_parsed_t *p) {
  return bp_retrieve_parsed_get_blocklet_position(p) < bp_retrieve_parsed_get_blocklet_count(p);
}
uint64_t bp_retrieve_parsed_get_length(const bp_retrieve_parsed_t *p) {
  live(p);
  return bp_blob_get_length(p->blob);
}
uint32_t bp_retrieve_parsed_get_flags(const bp_retrieve_parsed_t *p) {
  live(p);
  return bp_blob_get_flags(p->blob);
}

// Turns up to n entries into records, starting at parsed_position. listed tells how many elements
// of out are filled, also when an error ends the loop early.
error_stack_t *bp_retrieve_parsed_list(bp_retrieve_parsed_t *p, uint64_t n, bp_parsed_blocklet_t *out,
                                       uint64_t *listed, log_t *log) {
  live(p);
  *listed = 0;
  const uint64_t count = bp_blob_get_blocklet_count(p->blob);
  if (p->parsed_position >= count) return nullptr;
  // The return above keeps this subtraction from wrapping. With 10 blocklets, position 7 and n of
  // 5, three are listed.
  n = std::min(n, count - p->parsed_position);
  const bool full = bp_blob_has_flag(p->blob, BP_BLOB_FLAG_FULL_HASH);
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(p->blob);
  bp_cluster_view_t *view = full ? nullptr : bp_transaction_get_cluster_view(p->transaction);
  bp_cluster_t *held = nullptr;
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; i < n && e == nullptr; i++) {
    e = bp_blob_get_blocklet(p->blob, p->parsed_position, log, entry);
    if (e != nullptr) break;
    if (full) {
      e = record_of(p, entry, &out[i]);
      if (e != nullptr) break;
    } else {
      // Runs of one cluster share one check-out.
      const uint32_t number = bp_blob_blocklet_get_cluster(entry);
      // Only neighbours share a check-out: entries in clusters 4, 4, 9, 4 need three.
      if (held != nullptr && bp_cluster_get_number(held) != number) {
        e = bp_cluster_view_check_in(view, log, held);
        // Cleared even if the check-in failed, so the one after the loop does not repeat it.
        held = nullptr;
      }
      if (e == nullptr && held == nullptr) e = bp_cluster_view_check_out(view, log, number, 0, &held);
      if (e == nullptr) e = record_from_cluster(p, entry, held, &out[i]);
      if (e != nullptr) break;
    }
    // Moved only once the record is complete, so after an error the position and listed still
    // agree.
    p->parsed_position++;
    (*listed)++;
  }
  // The loop leaves its last cluster checked out, whether it ended well or not, so it is given
  // back here and an error from that is merged with the loop's own.
  if (held != nullptr) e = es_merge(e, bp_cluster_view_check_in(view, log, held));
  bp_blob_blocklet_destroy(entry);
  return e == nullptr ? nullptr : fail(p, log, e);
}

// Reads the records the bitmap selects, or all n without one, and waits for the bytes. The records
// must be those list gave for the entries from blocklet_position on.
error_stack_t *bp_retrieve_parsed_fetch(bp_retrieve_parsed_t *p, uint8_t *buffer, uint64_t size,
                                        bp_parsed_blocklet_t *records, uint64_t n, const uint8_t *bitmap,
                                        uint64_t bitmap_bits, log_t *log) {
  live(p);
  RS_ASSERT(bitmap == nullptr || bitmap_bits == n, "Bitmap mask is wrong length.");
  RS_ASSERT(p->blocklet_position + n <= bp_blob_get_blocklet_count(p->blob), "Not enough blocklets in BLOB.");
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(p->blob);
  std::vector<bp_retrieve_blocklet_t> wanted;
  error_stack_t *e = nullptr;
  uint64_t used = 0;
  for (uint64_t i = 0; i < n; i++) {
    // Bits count from the lowest of each byte: blocklet 10 is bit 2 of byte 1. A skipped blocklet
    // takes no room, so the selected ones lie packed in the buffer.
    if (bitmap != nullptr && (bitmap[i / 8] >> (i % 8) & 1) == 0) continue;
    e = bp_blob_get_blocklet(p->blob, p->blocklet_position + i, log, entry);
    if (e != nullptr) break;
    // The list keeps the full hash or its first bytes only.
    const uint64_t width = bp_blob_get_list_hash_width(p->blob);
    uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {0};
    bp_blob_blocklet_get_hash(entry, hash, width);
    bp_parsed_blocklet_t *r = &records[i];
    // Compares only the leading width bytes, since a record carries the full hash while the list
    // may keep a prefix. Without this, one blocklet's bytes could end up under another's record.
    RS_ASSERT(r->length == bp_blob_blocklet_get_data_length(entry) && r->hash.width >= width &&
                  std::memcmp(r->hash.bytes, hash, width) == 0,
              "Passed parsed blocklet list does not match BLOB list.");
    const uint64_t length = data_length_of(r);
    if (length > size - used) break;
    bp_retrieve_blocklet_t x;
    retrieve_record(entry, buffer + used, length, r, &x);
    r->data = buffer + used;
    wanted.push_back(x);
    used += length;
  }
  bp_blob_blocklet_destroy(entry);
  // With nothing selected no job is queued, and there is none to wait for.
  if (e == nullptr && !wanted.empty()) {
    const uint64_t job = bp_retrieve_queue_add(p->retrieve_queue, p->transaction, p->group, wanted.data(),
                                               wanted.size());
    e = bp_retrieve_queue_wait(p->retrieve_queue, job);
  }
  if (e != nullptr) return fail(p, log, e);
  // Unselected blocklets count too, so the next call starts after the whole range.
  p->blocklet_position += n;
  return nullptr;
}

// Like fetch without a bitmap, but count tells how many blocklets fitted and were read. If even
// the first does not fit, count is 0 and no error is returned. Only the lengths of the records are
// used for the layout; they are not compared with the list.
error_stack_t *bp_retrieve_parsed_fetch_list(bp_retrieve_parsed_t *p, uint8_t *buffer, uint64_t size,
                                             bp_parsed_blocklet_t *records, uint64_t n, uint64_t *count,
                                             log_t *log) {
  live(p);
  *count = 0;
  RS_ASSERT(p->blocklet_position + n <= bp_blob_get_blocklet_count(p->blob), "Not enough blocklets in BLOB.");
  std::vector<bp_retrieve_blocklet_t> wanted;
  error_stack_t *e = prepare(p, log, buffer, size, records, n, &wanted);
  if (e == nullptr && !wanted.empty()) {
    const uint64_t job = bp_retrieve_queue_add(p->retrieve_queue, p->transaction, p->group, wanted.data(),
                                               wanted.size());
    e = bp_retrieve_queue_wait(p->retrieve_queue, job);
  }
  if (e != nullptr) return fail(p, log, e);
  *count = wanted.size();
  // Moves past the blocklets read only, so the next call goes on with the first that did not fit.
  p->blocklet_position += wanted.size();
  return nullptr;
}

// Queues the read and returns without waiting, so the buffer must stay valid until the wait.
// Unlike fetch_list it leaves blocklet_position alone: a second start reads the same entries
// unless the caller sets the position in between.
void bp_retrieve_parsed_start(bp_retrieve_parsed_t *p, uint8_t *buffer, uint64_t size, bp_parsed_blocklet_t *records,
                              uint64_t n, int64_t group, bp_retrieve_parsed_job_t *job) {
  live(p);
  // Number 0 stands for no job, and stays if nothing gets queued.
  job->number = 0;
  job->records = nullptr;
  job->count = 0;
  std::vector<bp_retrieve_blocklet_t> wanted;
  error_stack_t *e = prepare(p, nullptr, buffer, size, records, n, &wanted);
  if (e != nullptr) {
    // The wait reports nothing read; the BLOB list's fault shows again there.
    es_free(e);
    return;
  }
  if (wanted.empty()) return;
  // The vector ends with this call while the job goes on, so the job gets its own copy, which the
  // wait deletes.
  job->records = new bp_retrieve_blocklet_t[wanted.size()];
  std::memcpy(job->records, wanted.data(), wanted.size() * sizeof wanted[0]);
  job->count = wanted.size();
  job->number = bp_retrieve_queue_add(p->retrieve_queue, p->transaction, group, job->records, wanted.size());
}

error_stack_t *bp_retrieve_parsed_wait(bp_retrieve_parsed_t *p, bp_retrieve_parsed_job_t *job, log_t *log,
                                       uint64_t *count) {
  live(p);
  RS_ASSERT(job->number != 0, "Invalid job number.");
  *count = 0;
  error_stack_t *e = bp_retrieve_queue_wait(p->retrieve_queue, job->number);
  const uint64_t n = job->count;
  // Freed only after the queue has finished with the job, and before the error is looked at, so a
  // failed read does not leak the array.
  delete[] job->records;
  job->number = 0;
  job->records = nullptr;
  job->count = 0;
  if (e != nullptr) return fail(p, log, e);
  *count = n;
  return nullptr;
}

// A job with number 0 is answered false without asking the queue.
bool bp_retrieve_parsed_job_active(bp_retrieve_parsed_t *p, const bp_retrieve_parsed_job_t *job) {
  live(p);
  return job->number != 0 && bp_retrieve_queue_job_active(p->retrieve_queue, job->number);
}

// Reads blocklets by entry number, in any order; a number given twice is read twice, each time to
// its own place. A record that does not match the list is returned as an error, where fetch
// asserts. The whole request is checked before anything is queued, so it is started complete or
// not at all.
error_stack_t *bp_retrieve_parsed_start_numbers(bp_retrieve_parsed_t *p, const uint64_t *numbers,
                                                bp_parsed_blocklet_t *records, uint64_t n, uint8_t *buffer,
                                                uint64_t size, bp_retrieve_parsed_job_t *job) {
  live(p);
  *job = bp_retrieve_parsed_job_t{};
  const uint64_t total = bp_blob_get_blocklet_count(p->blob);
  const uint64_t width = bp_blob_get_list_hash_width(p->blob);
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(p->blob);
  std::vector<bp_retrieve_blocklet_t> wanted;
  error_stack_t *e = nullptr;
  uint64_t used = 0;
  for (uint64_t i = 0; i < n && e == nullptr; i++) {
    // Entry numbers start at 0, so with 10 blocklets 9 is the last one accepted. This error and
    // the two argument errors below do not go through fail, so the object stays usable.
    if (numbers[i] >= total) {
      e = es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet %llu of a BLOB of %llu.",
                 static_cast<unsigned long long>(numbers[i]), static_cast<unsigned long long>(total));
      break;
    }
    e = bp_blob_get_blocklet(p->blob, numbers[i], nullptr, entry);
    // A list that cannot be read fails the whole object, unlike a bad argument. The entry is
    // destroyed here because this return skips the common one below.
    if (e != nullptr) {
      bp_blob_blocklet_destroy(entry);
      return fail(p, nullptr, e);
    }
    uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {0};
    bp_blob_blocklet_get_hash(entry, hash, width);
    bp_parsed_blocklet_t *r = &records[i];
    // Room for the plain bytes: a block kept compressed is never longer.
    r->flags &= ~uint32_t{BP_PARSED_BLOCKLET_COMPRESSED};
    // With the flag cleared, data_length_of gives the plain length: 8192 bytes are set aside even
    // if the compressed form would take 3000.
    r->compressed_length = 0;
    const uint64_t length = data_length_of(r);
    if (r->length != bp_blob_blocklet_get_data_length(entry) || r->hash.width < width ||
        std::memcmp(r->hash.bytes, hash, width) != 0)
      e = es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet %llu is not the one listed.",
                 static_cast<unsigned long long>(numbers[i]));
    else if (length > size - used)
      e = es_new(ES_CODE_INVALID_ARGUMENT, "The blocklets do not fit the %llu bytes given.",
                 static_cast<unsigned long long>(size));
    if (e != nullptr) break;
    bp_retrieve_blocklet_t x;
    retrieve_record(entry, buffer + used, length, r, &x);
    r->data = buffer + used;
    wanted.push_back(x);
    used += length;
  }
  bp_blob_blocklet_destroy(entry);
  // On either outcome the job stays empty, which wait_job accepts.
  if (e != nullptr || wanted.empty()) return e;
  job->records = new bp_retrieve_blocklet_t[wanted.size()];
  std::memcpy(job->records, wanted.data(), wanted.size() * sizeof wanted[0]);
  job->count = wanted.size();
  job->number = bp_retrieve_queue_add_coded(p->retrieve_queue, p->transaction, p->group, p->must_decompress,
                                            job->records, wanted.size());
  return nullptr;
}

// Several jobs may be under way when one fails, and the rest must still be collected. Hence only
// the magic numbers are checked here, and each job's array is freed even though a failed object
// gets no bytes reported.
error_stack_t *bp_retrieve_parsed_wait_job(bp_retrieve_parsed_t *p, bp_retrieve_parsed_job_t *job, log_t *log,
                                           uint64_t *count) {
  bp_retrieve_parsed_check(p);
  *count = 0;
  // A job for which nothing was queued gives count 0 and no error, even on a failed object.
  if (job->number == 0) return nullptr;
  error_stack_t *e = bp_retrieve_queue_wait(p->retrieve_queue, job->number);
  const uint64_t n = job->count;
  delete[] job->records;
  *job = bp_retrieve_parsed_job_t{};
  if (e != nullptr) {
    // fail has already run once for this object, so a later error is returned as it is.
    if (p->failed) return e;
    return fail(p, log, e);
  }
  // This job itself read well, but the object failed in the meantime, so the caller gets an error
  // and count stays 0.
  if (p->failed) return es_new(ES_CODE_GENERIC, "Error retrieving BLOB %s.", p->hex.c_str());
  *count = n;
  return nullptr;
}

namespace {

// Opens with in_operation false, so destroying the handle also finishes the operation. Patterns
// are not reported and no log is passed. On failure blob is null, and count and length are not
// written.
error_stack_t *seam_blocklets_open(void *session, const uint8_t *tag, uint32_t width, uint64_t must_decompress,
                                   void **blob, uint64_t *count, uint64_t *length) {
  bp_retrieve_parsed_t *p = nullptr;
  *blob = nullptr;
  error_stack_t *e = bp_retrieve_parsed_open(static_cast<bp_transaction_t *>(session), false, tag, width, -1,
                                             false, nullptr, &p);
  if (e != nullptr) return e;
  bp_retrieve_parsed_set_decompress(p, must_decompress);
  *count = bp_retrieve_parsed_get_blocklet_count(p);
  *length = bp_retrieve_parsed_get_length(p);
  *blob = p;
  return nullptr;
}

error_stack_t *seam_blocklets_list(void *blob, uint64_t n, bp_parsed_blocklet_t *out, uint64_t *listed) {
  return bp_retrieve_parsed_list(static_cast<bp_retrieve_parsed_t *>(blob), n, out, listed, nullptr);
}

// The job object lives on the heap to outlast this call. On success it is handed over even if
// nothing was queued; on failure it is deleted and the caller gets null.
error_stack_t *seam_blocklets_start(void *blob, const uint64_t *numbers, bp_parsed_blocklet_t *records, uint64_t n,
                                    uint8_t *buffer, uint64_t size, void **job) {
  auto *j = new bp_retrieve_parsed_job_t();
  error_stack_t *e =
      bp_retrieve_parsed_start_numbers(static_cast<bp_retrieve_parsed_t *>(blob), numbers, records, n, buffer, size, j);
  if (e != nullptr) {
    delete j;
    j = nullptr;
  }
  *job = j;
  return e;
}

// A null job, as a failed start leaves it, gives count 0 and no error. Any other is deleted
// whatever the outcome, so a handle can be waited for only once.
error_stack_t *seam_blocklets_wait(void *blob, void *job, uint64_t *count) {
  auto *j = static_cast<bp_retrieve_parsed_job_t *>(job);
  *count = 0;
  if (j == nullptr) return nullptr;
  error_stack_t *e = bp_retrieve_parsed_wait_job(static_cast<bp_retrieve_parsed_t *>(blob), j, nullptr, count);
  delete j;
  return e;
}

void seam_blocklets_destroy(void *blob) { bp_retrieve_parsed_destroy(static_cast<bp_retrieve_parsed_t *>(blob)); }

}  // namespace

// Sets just the blocklets_ pointers; anything else in ops is left as the caller had it.
void bp_retrieve_parsed_fill_ops(bp_local_stream_ops_t *ops) {
  ops->blocklets_open = seam_blocklets_open;
  ops->blocklets_list = seam_blocklets_list;
  ops->blocklets_start = seam_blocklets_start;
  ops->blocklets_wait = seam_blocklets_wait;
  ops->blocklets_destroy = seam_blocklets_destroy;
}
