// transact_receive_internal: the receive side's own helpers, shared by its
// files (transact_receive.cc, transact_receive_queue.cc,
// transact_receive_thread.cc); not for other callers.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/transact_receive.h"

namespace transact_receive_detail {

const uint64_t kEotWaiting = 2;  // EOT variable: EOT arrived, tr_end not yet run
// deliver increments the variable from 1 to 2 when EOT arrives, and the receive thread reads no
// further parcel until the value is below 2 again.
const uint64_t kEotOpen = 1;
// Longest single wait in thread_wait_channel, after which it tests its conditions again even if no
// broadcast came.
const int64_t kWaitSliceMs = 1000;
// 10 ms, which bounds how long an idle receive thread takes to see a stop request.
const uint64_t kThreadPollUs = 10000;
// 1 s. A long read is split into such slices so that a stop request can end it between two of
// them.
const uint64_t kThreadReadSliceUs = 1000000;

// The text goes through "%s", so a percent sign in it is not taken as a format.
inline error_stack_t *parcel_error(const char *text) {
  return es_new(ES_CODE_COMMUNICATION, "%s", text);
}

// ---- object checks, parcel buffers, channel queues, the parcel manager
// (transact_receive_queue.cc) ----

void check_manager(const parcel_manager_t *m);
void check_queue(const transact_channel_queue_t *q);
void check_thread(const transact_receive_thread_t *t);
transact_channel_queue_t *channel_queue(const transact_receive_t *r, uint32_t channel);
uint64_t size_class(uint64_t n);
parcel_buffer_t *buffer_try_new(uint64_t capacity);
// The manager mutex must be held: held and eot are read here and the result is stored from them.
void update_blocked_locked(parcel_manager_t *m);
parcel_buffer_t *large_drop(parcel_manager_t *m, uint32_t i, bool free_it);
void release_locked(parcel_manager_t *m, parcel_buffer_t *b, bool consumed);
error_stack_t *queue_init(transact_channel_queue_t *q, uint32_t channel);
void queue_drop_all_locked(parcel_manager_t *m, transact_channel_queue_t *q);
void queue_finalise(parcel_manager_t *m, transact_channel_queue_t *q);
void queue_signal(transact_channel_queue_t *q);
uint64_t queue_consume(transact_receive_t *r, uint32_t channel, unsigned char *out, uint64_t n,
                       const char *still_there);
error_stack_t *manager_new(parcel_manager_t **out);
void manager_destroy(parcel_manager_t *m);
bool channel_has_data(transact_receive_t *r);

// ---- the receive thread and one parcel (transact_receive_thread.cc) ----

bool stop_requested(const transact_receive_thread_t *t);
bool thread_finished(const transact_receive_thread_t *t);
error_stack_t *thread_error_copy(transact_receive_thread_t *t);
// A short read is not an error here, so the caller must compare *got with n.
error_stack_t *receive_read(transact_receive_t *r, transact_receive_thread_t *t, void *buffer,
                            uint64_t n, uint64_t *got);
void receive_thread_body(void *argument);
void thread_free(transact_receive_thread_t *t);
error_stack_t *thread_start(transact_receive_t *r);
void thread_wait_channel(transact_receive_t *r, transact_channel_queue_t *q, bool data_wanted);
void report_state(transact_receive_t *r, uint32_t *transaction, bool *eot);
error_stack_t *check_header(transact_receive_t *r, const parcel_header_t *h,
                            compress_t *decompressor);
// For a stored block *out is block itself, and releasing both would release one buffer twice.
error_stack_t *decompress_parcel(transact_receive_t *r, transact_receive_thread_t *t,
                                 compress_t *decompressor, parcel_buffer_t *block, uint64_t length,
                                 parcel_buffer_t **out);
// The buffer is gone for the caller even on an error: data after EOC is released here.
error_stack_t *deliver(transact_receive_t *r, const parcel_header_t *h, parcel_buffer_t *data);
error_stack_t *read_body(transact_receive_t *r, transact_receive_thread_t *t, unsigned char *out,
                         uint64_t n, uint64_t covered);
bool land_possible(transact_receive_t *r, transact_receive_thread_t *t, const parcel_header_t *h,
                   const compress_t *decompressor, uint64_t body, uint64_t *head);
// With no error and *landed false, the head bytes have already left the stream and must be used
// from head, not read again.
error_stack_t *land_parcel(transact_receive_t *r, const parcel_header_t *h, bool covered,
                           uint64_t body, unsigned char *head, uint64_t head_length, bool *landed);

}  // namespace transact_receive_detail
