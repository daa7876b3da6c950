// The local parsed store as the seam's parsed table (bp_local_parsed_ops_t).
// Part of the local parsed store (see bp_store_parsed.h).
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

#include "vuridodid/lib/engine/local/bp_store_parsed_internal.h"

using namespace bp_store_parsed_internal;  // the pieces' shared helpers

// ---- The seam's parsed table. Its callers get errors where the store's own
// callers get assertions: the bytes come from peers.

namespace {

struct seam_store_t {
  bp_store_parsed_t *store;
  log_t *log;  // the seam passes none; a silent one of our own
  std::vector<uint8_t> plain;     // a compressed blocklet's bytes
  std::vector<uint8_t> sequence;  // the sequence tag, once made
};

seam_store_t *seam(void *p) { return static_cast<seam_store_t *>(p); }

error_stack_t *seam_usable(const bp_store_parsed_t *s) {
  if (s->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (s->finished) return es_new(ES_CODE_INTERNAL, "The file has already been stored/cancelled.");
  return nullptr;
}

error_stack_t *seam_check_blocklet(seam_store_t *p, const bp_parsed_blocklet_t *b, bool with_data,
                                   bp_parsed_blocklet_t *out);

// Whether a compressed block can go into the cluster as it came: a block
// the cluster's own compression could have written for the element (header
// version 2, the store's algorithm, a body checksum, the element's length,
// no longer than the data, which the validity rules already keep). Its
// content is not opened here: the receivers open and hash every compressed
// block before it is handed on; header and body checksum are checked.
// Outside 0 < d < tenure a compressed add counts its statistics otherwise
// than a plain add and the recount do, so those blocklets are opened.
bool storable_as_is(const bp_store_parsed_t *s, const bp_parsed_blocklet_t *b) {
  const uint32_t function = s->vuridodid->compression_function;
  if (function == COMPRESS_NONE || function == COMPRESS_NULL) return false;
  if (s->d == 0 || s->d >= bp_cluster_header_tenure_threshold(s->settings)) return false;
  if (b->compressed_length < COMPRESS_HEADER_SIZE || b->compressed_length > b->length) return false;
  compress_header_t h;
  compress_header_init(&h, 0, 0, 0);
  error_stack_t *e = compress_header_parse(&h, b->data, b->compressed_length, true);
  bool fits = e == nullptr && compress_header_get_version(&h) == 2 && compress_header_get_compressed(&h) &&
              compress_header_get_algorithm(&h) == function && compress_header_get_parameter(&h) == 0 &&
              h.has_body_checksum != 0 && compress_header_get_raw_length(&h) == b->length + 4 &&
              b->compressed_length == COMPRESS_HEADER_SIZE + uint64_t{compress_header_get_body_length(&h)};
  if (fits) {
    bool checked = false;
    e = compress_header_check_body(&h, b->data + COMPRESS_HEADER_SIZE, b->compressed_length - COMPRESS_HEADER_SIZE,
                                   &checked);
    fits = e == nullptr && checked;
  }
  es_free(e);
  compress_header_clear(&h);
  return fits;
}

// A blocklet the store can take: valid, of the store's hash width; a
// compressed one is stored as its block when the cluster could have
// written that block, else opened (it must give its length). The data
// calls (with_data) need bytes: a pattern that came without them is given
// its fill, any other blocklet without them is refused. A blocklet
// refused puts the store in its error state, as any failing store call.
error_stack_t *seam_blocklet(seam_store_t *p, const bp_parsed_blocklet_t *b, bool with_data,
                             bp_parsed_blocklet_t *out) {
  error_stack_t *e = seam_usable(p->store);
  if (e != nullptr) return e;
  e = seam_check_blocklet(p, b, with_data, out);
  if (e != nullptr) {
    es_add(e, "Error storing BLOB.");
    p->store->error_state = true;
  }
  return e;
}

error_stack_t *seam_check_blocklet(seam_store_t *p, const bp_parsed_blocklet_t *b, bool with_data,
                                   bp_parsed_blocklet_t *out) {
  const bp_store_parsed_t *s = p->store;
  error_stack_t *e = nullptr;
  if (b->hash.width != s->vuridodid->hash_width)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet hash of %" PRIu64 " bytes; the store's are %" PRIu64 ".",
                  b->hash.width, s->vuridodid->hash_width);
  e = bp_parsed_blocklet_validate(b);
  if (e != nullptr) {
    es_set_code(e, ES_CODE_INVALID_ARGUMENT);
    return e;
  }
  if (b->length > 0xFFFFFFFFu || b->unfiltered_length > 0xFFFFFFFFu || b->input_length > 0xFFFFFFFFu)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet too long.");
  // No cluster takes more; a pattern carries no data, so nothing upstream
  // bounds its length.
  const uint64_t most = static_cast<uint64_t>(bp_settings_get(s->settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  if (b->length > most)
    return es_new(ES_CODE_INVALID_ARGUMENT, "A blocklet of %" PRIu64 " bytes; the store's are at most %" PRIu64 ".",
                  b->length, most);
  *out = *b;
  if (with_data && b->length > 0 && b->data == nullptr) {
    if (!is_pattern(b))
      return es_new(ES_CODE_INVALID_ARGUMENT, "A blocklet of %" PRIu64 " bytes without data.", b->length);
    p->plain.assign(b->length, static_cast<uint8_t>(b->pattern));
    out->data = p->plain.data();
    return nullptr;
  }
  if ((b->flags & BP_PARSED_BLOCKLET_COMPRESSED) == 0 || b->data == nullptr) return nullptr;
  if (storable_as_is(s, b)) return nullptr;
  p->plain.resize(b->length + 4);
  compress_t *d = compress_new_decompressor();
  uint64_t produced = 0;
  e = bp_decompress(nullptr, d, b->data, b->compressed_length, p->plain.data(), p->plain.size(), &produced);
  compress_free(d);
  if (e != nullptr) es_set_code(e, ES_CODE_CORRUPTION);
  if (e == nullptr && (produced != b->length + 4 || en_load_le32(p->plain.data()) != b->length))
    e = es_new(ES_CODE_CORRUPTION, "Blocklet length mismatch after decompression.");
  if (e != nullptr) return e;
  out->data = p->plain.data() + 4;
  out->compressed_length = 0;
  out->flags &= ~static_cast<uint32_t>(BP_PARSED_BLOCKLET_COMPRESSED);
  return nullptr;
}

error_stack_t *seam_create(void *session, const bp_store_options_t *options, void **out) {
  *out = nullptr;
  if (options->reference_count < 0)
    return es_new(ES_CODE_INVALID_ARGUMENT, "A negative reference count (%d).", options->reference_count);
  bp_store_parsed_t *s = nullptr;
  log_t *log = log_new(nullptr, nullptr, nullptr);
  error_stack_t *e = bp_store_parsed_create(static_cast<bp_transaction_t *>(session), options, log, &s);
  if (e != nullptr) {
    log_destroy(log);
    return e;
  }
  *out = new seam_store_t{s, log, {}, {}};
  return nullptr;
}

void seam_destroy(void *p) {
  seam_store_t *x = seam(p);
  // Nothing of an unfinished BLOB stays, failed or not.
  if (!x->store->finished) es_free(bp_store_parsed_cancel(x->store, x->log));
  bp_store_parsed_destroy(x->store, x->log);
  log_destroy(x->log);
  delete x;
}

bool seam_is_finished(void *p) { return bp_store_parsed_is_finished(seam(p)->store); }

void seam_statistics(void *p, bp_operation_statistics_t *out) { bp_store_parsed_get_counts(seam(p)->store, out); }

error_stack_t *seam_finish(void *p, const uint8_t *tag, uint32_t width) {
  bp_store_parsed_t *s = seam(p)->store;
  error_stack_t *e = seam_usable(s);
  if (e != nullptr) return e;
  const uint64_t want = bp_blob_tree_tag_width(s->vuridodid->blob_tree);
  if (width != want) {
    s->error_state = true;
    return es_new(ES_CODE_INVALID_ARGUMENT, "A tag of %u bytes; the store's are %" PRIu64 ".", width, want);
  }
  uint64_t hole = 0, length = 0;
  if (bp_blob_map_lookup(s->blob, 0, &hole, &length)) {
    s->error_state = true;
    return es_new(ES_CODE_INVALID_ARGUMENT, "Cannot store a BLOB with holes.");
  }
  return bp_store_parsed_finish(s, seam(p)->log, tag);
}

uint64_t seam_get_max(void *p) { return bp_store_parsed_get_max(seam(p)->store); }
uint64_t seam_get_offset(void *p) { return seam(p)->store->offset; }

error_stack_t *seam_set_offset(void *p, uint64_t offset) {
  bp_store_parsed_t *s = seam(p)->store;
  error_stack_t *e = seam_usable(s);
  if (e == nullptr && offset > (UINT64_C(1) << 62))
    e = es_new(ES_CODE_INVALID_ARGUMENT, "Offset %" PRIu64 " is too large.", offset);
  if (e == nullptr) bp_store_parsed_set_offset(s, offset);
  return e;
}

error_stack_t *seam_flush(void *p) { return bp_store_parsed_flush(seam(p)->store, seam(p)->log); }

error_stack_t *seam_sync(void *p) {
  bp_store_parsed_t *s = seam(p)->store;
  log_t *log = seam(p)->log;
  error_stack_t *e = bp_store_parsed_flush(s, log);
  if (e == nullptr) e = bp_cluster_view_flush(s->view, log);
  if (e == nullptr) e = bp_cluster_cache_flush_queue(bp_cluster_view_get_cache(s->view), log);
  return e;
}

error_stack_t *seam_store_data(void *p, const bp_parsed_blocklet_t *b) {
  bp_parsed_blocklet_t plain;
  error_stack_t *e = seam_blocklet(seam(p), b, true, &plain);
  if (e != nullptr) return e;
  return bp_store_parsed_data(seam(p)->store, seam(p)->log, &plain);
}

error_stack_t *seam_store_data_run(void *p, const bp_parsed_blocklet_t *blocklets, uint64_t count,
                                   uint64_t *stored) {
  return data_run(seam(p)->store, blocklets, count, stored,
                  [p](const bp_parsed_blocklet_t *b) { return seam_store_data(p, b); });
}

error_stack_t *seam_store_new(void *p, const bp_parsed_blocklet_t *b) {
  bp_parsed_blocklet_t plain;
  error_stack_t *e = seam_blocklet(seam(p), b, true, &plain);
  if (e != nullptr) return e;
  return bp_store_parsed_new(seam(p)->store, seam(p)->log, &plain);
}

error_stack_t *seam_store_hash(void *p, const bp_parsed_blocklet_t *b, uint32_t cluster, bool *stored) {
  *stored = false;
  bp_store_parsed_t *s = seam(p)->store;
  bp_parsed_blocklet_t plain;
  error_stack_t *e = seam_blocklet(seam(p), b, false, &plain);
  if (e != nullptr) return e;
  // With data at hand (or a pattern that needs none) it is simply stored.
  if (has_data(&plain) && !is_pattern(&plain)) {
    e = bp_store_parsed_data(s, seam(p)->log, &plain);
    *stored = e == nullptr;
    return e;
  }
  if (s->options.check_data != 0 || (plain.flags & BP_PARSED_BLOCKLET_COLLIDED) != 0) return nullptr;
  return bp_store_parsed_hash(s, seam(p)->log, &plain, cluster, stored);
}

error_stack_t *seam_presence(void *p, const bp_parsed_blocklet_t *b, bool *present, uint32_t *cluster) {
  *present = false;
  if (cluster != nullptr) *cluster = 0;
  bp_store_parsed_t *s = seam(p)->store;
  if (s->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (s->finished) return es_new(ES_CODE_INTERNAL, "The BLOB has already been stored/cancelled.");
  if (b->hash.width != s->vuridodid->hash_width) {
    s->error_state = true;
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet hash of %" PRIu64 " bytes; the store's are %" PRIu64 ".",
                  b->hash.width, s->vuridodid->hash_width);
  }
  if (s->options.check_data != 0 || (b->flags & BP_PARSED_BLOCKLET_COLLIDED) != 0) return nullptr;
  return bp_store_parsed_presence(s, seam(p)->log, b, present, cluster);
}

error_stack_t *seam_sequence_tag(void *p, uint8_t *tag, uint32_t width) {
  seam_store_t *x = seam(p);
  if (width != 16) return es_new(ES_CODE_INVALID_ARGUMENT, "Sequence tags are 16 bytes, not %u.", width);
  if (x->store->blob == nullptr) return seam_usable(x->store);
  if (x->sequence.empty()) {
    std::vector<uint8_t> tag16(16);
    error_stack_t *e = bp_blob_generate_sequence_tag(x->store->blob, tag16.data());
    if (e != nullptr) return e;
    x->sequence = tag16;
  }
  memcpy(tag, x->sequence.data(), 16);
  return nullptr;
}

error_stack_t *seam_cancel(void *p) { return bp_store_parsed_cancel(seam(p)->store, seam(p)->log); }

// The BLOB's bytes so far in offset order, read back as a retrieve would.
error_stack_t *seam_content_hash(void *p, uint8_t *hash, uint32_t width) {
  bp_store_parsed_t *s = seam(p)->store;
  log_t *log = seam(p)->log;
  const uint32_t id = bp_settings_get_hash_function(s->settings);
  if (width > sg_width(id)) return es_new(ES_CODE_INVALID_ARGUMENT, "Hash of %u bytes asked.", width);
  if (s->blob == nullptr) return seam_usable(s);
  if (s->meta_seen)
    return bp_error_not_supported("6A0C41D2", "The content hash of a filtered BLOB is not built.");
  error_stack_t *e = bp_store_parsed_flush(s, log);
  if (e != nullptr) return e;
  const uint64_t n = bp_blob_get_blocklet_count(s->blob);
  bp_blob_blocklet_list_t *list = bp_blob_new_blocklet_list(s->blob);
  e = bp_blob_read_blocklets(s->blob, 0, n, log, list);
  if (e != nullptr) {
    bp_blob_blocklet_list_destroy(list);
    return e;
  }
  bp_blob_blocklet_list_sort_by_offset(list);
  bp_blob_blocklet_t *entry = bp_blob_blocklet_create_for_list(list);
  const std::vector<uint8_t> zero(width_of(s), 0);
  bp_blocklet_hash_t h;
  bp_blocklet_hash_init(&h, zero.data(), zero.size());
  signature_t *sg = sg_create(id);
  std::vector<uint8_t> bytes;
  for (uint64_t i = 0; i < n && e == nullptr; i++) {
    bp_blob_blocklet_list_get(list, i, entry);
    const uint32_t length = bp_blob_blocklet_get_data_length(entry);
    if (bp_blob_blocklet_has_flag(entry, BP_STORE_PARSED_ENTRY_PATTERN)) {
      bytes.assign(length, static_cast<uint8_t>(bp_blob_blocklet_get_pattern(entry)));
    } else {
      bp_blob_blocklet_get_hash(entry, h.bytes, h.width);
      bp_cluster_t *c = nullptr;
      e = bp_cluster_view_check_out(s->view, log, bp_blob_blocklet_get_cluster(entry), BP_CLUSTER_CACHE_BODY, &c);
      if (e != nullptr) break;
      const int64_t k = bp_cluster_find_blocklet(c, &h);
      if (k < 0) e = bp_cluster_data_error("5E1B7A02");
      if (e == nullptr) e = read_blocklet(s, log, c, static_cast<uint32_t>(k), &bytes);
      e = es_merge(e, bp_cluster_view_check_in(s->view, log, c));
    }
    if (e == nullptr) sg_block(sg, bytes.data(), bytes.size());
  }
  if (e == nullptr) memcpy(hash, sg_answer(sg), width);
  sg_destroy(sg);
  bp_blob_blocklet_destroy(entry);
  bp_blob_blocklet_list_destroy(list);
  return e;
}

const bp_local_parsed_ops_t kParsedOps = {
    seam_create,    seam_destroy,     seam_is_finished, seam_statistics,   seam_finish,
    seam_get_max,   seam_get_offset,  seam_set_offset,  seam_flush,        seam_sync,
    seam_store_hash, seam_store_new,  seam_store_data,  seam_presence,     seam_sequence_tag,
    seam_cancel,    seam_content_hash, seam_store_data_run,
};

}  // namespace

const bp_local_parsed_ops_t *bp_store_parsed_local_ops(void) { return &kParsedOps; }
