// The local retrieve stream as the retrieve half of the seam's stream table.
// Part of the local retrieve stream (see bp_retrieve_stream.h).
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

#include "vuridodid/lib/engine/local/bp_retrieve_stream_internal.h"

namespace {

// What the seam carries as an opaque pointer: a stream and the log made for it. seam_open creates
// both, the read and peek calls unwrap them, and seam_destroy ends both, so every successful open
// needs one destroy.
struct seam_stream_t {
  bp_retrieve_stream_t *stream;
  log_t *log;
};

error_stack_t *seam_open(void *session, const uint8_t *tag, uint32_t width, void **out, uint64_t *length) {
  *out = nullptr;
  log_t *log = log_new(nullptr, nullptr, nullptr);
  bp_retrieve_stream_t *s = nullptr;
  auto *t = static_cast<bp_transaction_t *>(session);
  // Damage the open meets is repaired before it answers.
  error_stack_t *e = bp_retrieve_stream_create(t, log, tag, width, BP_RETRIEVE_STREAM_READ_AHEAD, &s);
  // One retry at most; an error from the second attempt goes to the caller.
  if (bp_blob_tree_retry_after_repairs(bp_transaction_get_vuridodid(t)->blob_tree, &e))
    e = bp_retrieve_stream_create(t, log, tag, width, BP_RETRIEVE_STREAM_READ_AHEAD, &s);
  // No handle exists yet, so the log must be freed here. The caller sees *out null and *length
  // untouched.
  if (e != nullptr) {
    log_destroy(log);
    return e;
  }
  *length = bp_retrieve_stream_get_length(s);
  *out = new seam_stream_t{s, log};
  return nullptr;
}

error_stack_t *seam_read_at(void *p, uint64_t offset, void *buffer, uint64_t n, uint64_t *count) {
  seam_stream_t *x = static_cast<seam_stream_t *>(p);
  // The seam passes the offset first, the stream takes it after the length; both are uint64_t, so
  // the compiler would not notice a swap.
  return bp_retrieve_stream_read_at(x->stream, x->log, buffer, n, offset, count);
}

bool seam_peek(void *p, uint64_t offset, uint64_t n, const void **bytes) {
  return bp_retrieve_stream_peek(static_cast<seam_stream_t *>(p)->stream, offset, n, bytes);
}

void seam_destroy(void *p) {
  seam_stream_t *x = static_cast<seam_stream_t *>(p);
  // The stream goes before the log, since it was created with that log and may still write to it
  // while shutting down.
  bp_retrieve_stream_destroy(x->stream);
  log_destroy(x->log);
  delete x;
}

}  // namespace

// Sets the four retrieve entries and leaves the rest of the table as it was.
void bp_retrieve_stream_fill_ops(bp_local_stream_ops_t *ops) {
  ops->retrieve_open = seam_open;
  ops->retrieve_read_at = seam_read_at;
  ops->retrieve_peek = seam_peek;
  ops->retrieve_destroy = seam_destroy;
}
