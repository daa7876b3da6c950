// The retrieve stream's batches: a walk over the BLOB's list into records
// for the retrieve queue, the bytes put in place once the queue is done
// (metadata back, split blocklets' shares copied out), and what missing or
// corrupt data does (the BLOB marked, one more try from a copy).
// Part of the local retrieve stream (see bp_retrieve_stream.h).
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

#include "vuridodid/lib/engine/local/bp_retrieve_stream_internal.h"

namespace bp_retrieve_stream_internal {

namespace {

bp_retrieve_blocklet_t entry_record(bp_blob_blocklet_t *entry, uint64_t width, uint8_t *hash, uint8_t *place) {
  const uint32_t data_length = bp_blob_blocklet_get_data_length(entry);
  bp_retrieve_blocklet_t r;
  if (bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_PATTERN)) {
    bp_retrieve_blocklet_init(&r, nullptr, place, 0, 0, bp_blob_blocklet_get_pattern(entry), data_length);
  } else {
    bp_blob_blocklet_get_hash(entry, hash, width);
    bp_retrieve_blocklet_init(&r, nullptr, place, bp_blocklet_hash_key_of(hash, width),
                              bp_blob_blocklet_get_cluster(entry), 0, data_length);
  }
  return r;
}

// The records of the metadata blocklets, in BLOB order, into one array.
error_stack_t *load_records(const std::vector<std::vector<uint8_t>> &meta, bp_meta_data_array_t *records) {
  for (const std::vector<uint8_t> &m : meta) {
    error_stack_t *e = bp_meta_data_array_add_serialised(records, m.data(), m.size());
    if (e != nullptr) {
      es_free(e);
      return corrupt("5C7D2E91");
    }
  }
  return nullptr;
}

// Puts a blocklet's metadata back: buffer holds its data_length filtered
// bytes and has room for all covered bytes.
error_stack_t *unfilter(const bp_meta_data_array_t *records, const piece_t &p, uint8_t *buffer) {
  uint64_t before = 0, count = 0, bytes = 0;
  error_stack_t *e = bp_meta_data_array_locate(records, 0, p.offset, p.covered, &before, &count, &bytes);
  if (e == nullptr && p.data_length + bytes != p.covered) e = corrupt("3B5E7A10");
  if (e == nullptr && count > 0) e = bp_meta_data_array_unfilter(records, before, buffer, p.offset, p.covered);
  if (e != nullptr && es_get_code(e) != 6) {
    es_free(e);
    e = corrupt("3B5E7A10");
  }
  return e;
}

// One rule: code 6 marks the BLOB (that write's error takes its place);
// any other code fails the stream.
error_stack_t *mark_error(bp_retrieve_stream_t *s, log_t *log, error_stack_t *e) {
  RS_ASSERT(e != nullptr, "No error stack.");
  if (es_get_code(e) == 6) {
    error_stack_t *w = set_possibly_corrupt(s, log, true);
    if (w != nullptr) {
      es_free(e);
      s->failed = true;
      return w;
    }
    return e;
  }
  s->failed = true;
  return e;
}

// Another stored object of the same tag that is not itself marked; the
// stream's BLOB is replaced by it.
bool switch_to_copy(bp_retrieve_stream_t *s, log_t *log) {
  bool unavailable = false;
  bp_blob_t *copy = nullptr;
  error_stack_t *e = bp_blob_tree_open_blob(s->vuridodid->blob_tree, s->tag.data(), BP_BLOB_LOCK_READ, false, 0,
                                            log, &unavailable, &copy);
  es_free(e);
  if (copy == nullptr) return false;
  const bool usable = bp_blob_get_record_number(copy) != bp_blob_get_record_number(s->blob) &&
                      !bp_blob_has_flag(copy, BP_BLOB_FLAG_POSSIBLY_CORRUPT) &&
                      bp_blob_get_length(copy) == bp_blob_get_length(s->blob);
  if (!usable) {
    bp_blob_destroy(copy);
    return false;
  }
  bp_blob_unlock(copy);
  bp_blob_destroy(s->blob);
  s->blob = copy;
  return true;
}

// Up to want bytes from offset (inside the BLOB) straight into destination.
error_stack_t *batch_once(bp_retrieve_stream_t *s, log_t *log, uint8_t *destination, uint64_t want,
                          uint64_t offset, uint64_t *count) {
  *count = 0;
  batch_plan_t plan;
  error_stack_t *e = plan_batch(s, log, destination, want, offset, &plan);
  if (e != nullptr) return e;
  submit(s, &plan);
  return finish_batch(s, &plan, count);
}

}  // namespace

error_stack_t *corrupt(const char *reference) {
  error_stack_t *e = es_new(6, "Internal reference #%s.", reference);
  es_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

// Header flag 1 written through a write lock of the tag.
error_stack_t *write_corrupt_flag(bp_blob_t *b, log_t *log, bool on) {
  if (bp_blob_has_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT) == on) return nullptr;
  error_stack_t *e = bp_blob_lock(b, log, BP_BLOB_LOCK_WRITE);
  if (e != nullptr) return e;
  bp_blob_set_flag(b, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, on);
  e = bp_blob_update_header(b, false, false, log);
  bp_blob_unlock(b);
  return e;
}

error_stack_t *set_possibly_corrupt(bp_retrieve_stream_t *s, log_t *log, bool on) {
  return write_corrupt_flag(s->blob, log, on);
}

// The walk of a batch of up to want bytes from offset (inside the BLOB)
// into destination; nothing is submitted yet.
error_stack_t *plan_batch(bp_retrieve_stream_t *s, log_t *log, uint8_t *destination, uint64_t want,
                          uint64_t offset, batch_plan_t *plan) {
  bp_blob_t *b = s->blob;
  plan->destination = destination;
  plan->offset = offset;
  plan->blob = b;
  const bool filtered = bp_blob_has_flag(b, BP_BLOB_FLAG_FILTERED);
  const uint64_t n = bp_blob_get_blocklet_count(b);
  uint64_t number = 0;
  uint64_t within = 0;
  error_stack_t *e = bp_blob_locate_offset(b, offset, log, &number, &within);
  if (e != nullptr) return e;
  if (number >= n) return es_new(1, "Internal reference #F3BB00D8.");
  const uint64_t width = bp_blob_get_list_hash_width(b);
  std::vector<uint8_t> hash(std::max<uint64_t>(width, 1));
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(b);
  std::vector<bp_retrieve_blocklet_t> &records = plan->records;
  std::vector<std::vector<uint8_t>> &meta = plan->meta;
  std::vector<piece_t> &pieces = plan->pieces;
  // The records that reach into the first data blocklet came in the
  // metadata run before it (the parser sends them ahead of the data).
  if (filtered) {
    uint64_t first = 0, run = 0;
    e = bp_blob_find_meta_data_run(b, number, log, &first, &run);
    for (uint64_t i = first; e == nullptr && i < first + run && i < number; i++) {
      e = bp_blob_get_blocklet(b, i, log, entry);
      if (e != nullptr) break;
      meta.emplace_back(bp_blob_blocklet_get_data_length(entry));
      records.push_back(entry_record(entry, width, hash.data(), meta.back().data()));
    }
  }
  uint64_t collected = 0;
  while (e == nullptr && collected < want && number < n && records.size() < kBatchBlocklets) {
    e = bp_blob_get_blocklet(b, number, log, entry);
    if (e != nullptr) break;
    const uint32_t data_length = bp_blob_blocklet_get_data_length(entry);
    const uint32_t covered = bp_blob_blocklet_get_covered_length(entry);
    const bool is_meta = bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_METADATA);
    if (is_meta && filtered && within == 0) {
      meta.emplace_back(data_length);
      records.push_back(entry_record(entry, width, hash.data(), meta.back().data()));
      number++;
      continue;
    }
    // Only a filtered BLOB has metadata or blocklets that stand for more
    // bytes than they hold; otherwise the list is damaged.
    if (is_meta || covered == 0 || within >= covered || covered < data_length ||
        (!filtered && covered != data_length)) {
      e = corrupt("3B5E7A10");
      break;
    }
    piece_t p;
    p.offset = bp_blob_blocklet_get_offset(entry);
    p.covered = covered;
    p.data_length = data_length;
    p.skip = within;
    p.take = std::min<uint64_t>(covered - within, want - collected);
    p.out = collected;
    uint8_t *place = destination + collected;
    if (within != 0 || p.take < covered) {
      p.split.resize(covered);
      place = p.split.data();
    }
    records.push_back(entry_record(entry, width, hash.data(), place));
    // Its metadata goes back in only once the queue is done.
    records.back().slack = covered - data_length;
    pieces.push_back(std::move(p));
    collected += pieces.back().take;
    within = 0;
    number++;
  }
  bp_blob_blocklet_destroy(entry);
  if (e != nullptr) return e;
  RS_ASSERT(collected > 0, "Returned no data.");
  RS_ASSERT(collected <= want, "Round length too big.");
  plan->collected = collected;
  return nullptr;
}

void submit(bp_retrieve_stream_t *s, batch_plan_t *plan) {
  plan->job = bp_retrieve_queue_add(s->retrieve_queue, s->transaction, -1, plan->records.data(), plan->records.size());
}

// Waits for a submitted batch and puts its bytes in place: metadata back,
// split blocklets' shares copied out.
error_stack_t *finish_batch(bp_retrieve_stream_t *s, batch_plan_t *plan, uint64_t *count) {
  *count = 0;
  RS_ASSERT(plan->job != 0, "Batch not submitted.");
  error_stack_t *e = bp_retrieve_queue_wait(s->retrieve_queue, plan->job);
  plan->job = 0;
  if (e != nullptr) return e;
  bp_meta_data_array_t *array = nullptr;
  if (!plan->meta.empty()) {
    array = bp_meta_data_array_create();
    e = load_records(plan->meta, array);
  }
  for (piece_t &p : plan->pieces) {
    if (e != nullptr) break;
    uint8_t *buffer = p.split.empty() ? plan->destination + p.out : p.split.data();
    if (array != nullptr) {
      e = unfilter(array, p, buffer);
    } else if (p.data_length != p.covered) {
      e = corrupt("3B5E7A10");
    }
    if (e == nullptr && !p.split.empty()) std::memcpy(plan->destination + p.out, p.split.data() + p.skip, p.take);
  }
  if (array != nullptr) bp_meta_data_array_destroy(array);
  if (e != nullptr) return e;
  *count = plan->collected;
  return nullptr;
}

// A batch, tried once more from a copy of the BLOB on missing or corrupt
// data.
error_stack_t *batch(bp_retrieve_stream_t *s, log_t *log, uint8_t *destination, uint64_t want, uint64_t offset,
                     uint64_t *count) {
  error_stack_t *e = batch_once(s, log, destination, want, offset, count);
  if (e == nullptr) return nullptr;
  const int32_t code = es_get_code(e);
  if (code != 5 && code != 6) {
    s->failed = true;
    return e;
  }
  e = mark_error(s, log, e);
  if (s->failed || !switch_to_copy(s, log)) return e;
  es_free(e);
  BP_LOG(log, LOG_LEVEL_WARNING, "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy...");
  e = batch_once(s, log, destination, want, offset, count);
  if (e != nullptr) e = mark_error(s, log, e);
  return e;
}

}  // namespace bp_retrieve_stream_internal
