// bp_replicate_request: the record of one BLOB to replicate.
#include "vuridodid/lib/proto/bp_replicate_request.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"

// The target's tag starts empty and the state as new. The error must start null, because
// bp_replicate_request_finish and bp_replicate_request_destroy free whatever it holds.
bp_replicate_request_t *bp_replicate_request_create(const uint8_t *tag, uint64_t width, int64_t compression,
                                                    uint32_t skip_compression, uint32_t references,
                                                    uint32_t patterns) {
  auto *r = new bp_replicate_request_t();
  r->magic1 = BP_REPLICATE_REQUEST_MAGIC1;
  bp_blob_tag_init(&r->tag, tag, width);
  bp_blob_tag_init(&r->target_tag, nullptr, 0);
  r->compression = compression;
  r->skip_compression = skip_compression;
  r->references = references;
  r->patterns = patterns;
  r->state = BP_REPLICATE_NEW;
  r->magic2 = BP_REPLICATE_REQUEST_MAGIC2;
  return r;
}

void bp_replicate_request_check(const bp_replicate_request_t *r) {
  RS_ASSERT(r != nullptr, "NULL replicate request.");
  RS_ASSERT(r->magic1 == BP_REPLICATE_REQUEST_MAGIC1, "MAG1 replicate request.");
  RS_ASSERT(r->magic2 == BP_REPLICATE_REQUEST_MAGIC2, "MAG2 replicate request.");
}

const bp_blob_tag_t *bp_replicate_request_tag(const bp_replicate_request_t *r) {
  bp_replicate_request_check(r);
  // Points into the record, so it is valid only until the request is destroyed.
  return &r->tag;
}

const bp_blob_tag_t *bp_replicate_request_target_tag(const bp_replicate_request_t *r) {
  bp_replicate_request_check(r);
  return &r->target_tag;
}

bool bp_replicate_request_patterns(const bp_replicate_request_t *r) {
  bp_replicate_request_check(r);
  return r->patterns != 0;
}

bool bp_replicate_request_is_started(const bp_replicate_request_t *r) {
  bp_replicate_request_check(r);
  // True for every state but new, so a finished or failed request still counts as started.
  return r->state != BP_REPLICATE_NEW;
}

error_stack_t *bp_replicate_request_error(const bp_replicate_request_t *r) {
  bp_replicate_request_check(r);
  // The caller gets its own copy to free, while the record keeps its stack for later calls.
  return r->error != nullptr ? es_copy(r->error) : nullptr;
}

void bp_replicate_request_finish(bp_replicate_request_t *r, uint32_t state, error_stack_t *error) {
  bp_replicate_request_check(r);
  // The record takes over the error given and frees the one it held, so a caller must not pass in
  // the stack already held here.
  if (r->error != nullptr) es_free(r->error);
  r->error = error;
  r->state = state;
}

void bp_replicate_request_destroy(bp_replicate_request_t *r) {
  if (r == nullptr) return;
  bp_replicate_request_check(r);
  if (r->error != nullptr) es_free(r->error);
  // Both tags were initialised at creation, the empty one included, and are finalised before the
  // record goes.
  bp_blob_tag_finalise(&r->tag);
  bp_blob_tag_finalise(&r->target_tag);
  r->magic1 = BP_REPLICATE_REQUEST_MAGIC1_DEAD;
  r->magic2 = BP_REPLICATE_REQUEST_MAGIC2_DEAD;
  delete r;
}

bp_replicate_request_t *bp_replicate_request_find(bp_replicate_request_t *const *requests, uint64_t n,
                                                  const bp_blob_tag_t *tag) {
  // A search in order, so the first of equal tags wins and n = 0 gives null. Every entry it
  // reaches must be a live request, since bp_replicate_request_tag checks it. The result still
  // belongs to the owner of the array.
  for (uint64_t i = 0; i < n; i++)
    if (bp_blob_tag_equal(bp_replicate_request_tag(requests[i]), tag)) return requests[i];
  return nullptr;
}
