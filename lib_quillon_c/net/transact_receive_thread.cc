// Receive side of a transaction: the receive thread and the reading of one
// parcel, its checks, decompression and delivery (transact_receive_internal.h).
#include "lib_quillon_c/net/transact_receive.h"

#include <cinttypes>
#include <cstring>

#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/crypt/encrypt.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_atomic.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/text/rs_queue.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/net/transact_receive_internal.h"

namespace transact_receive_detail {

// ---- receive thread -----------------------------------------------------------

bool stop_requested(const transact_receive_thread_t *t) {
  return t && atomic_load32(&t->stop_requested) != 0;
}

bool thread_finished(const transact_receive_thread_t *t) {
  return t && atomic_load32(&t->finished) != 0;
}

error_stack_t *thread_error_copy(transact_receive_thread_t *t) {
  if (!t || atomic_load64(&t->error_flag) == 0) return nullptr;
  rs_mutex_guard hold(t->mutex);
  return es_copy(t->error);
}

// Reads exactly n bytes; *got tells how many arrived. A stored connection
// error comes back as it is.
error_stack_t *receive_read(transact_receive_t *r, transact_receive_thread_t *t, void *buffer,
                            uint64_t n, uint64_t *got) {
  *got = 0;
  unsigned char *out = static_cast<unsigned char *>(buffer);
  if (!t) {
    int64_t result = cs_read(r->connection, out, static_cast<int64_t>(n));
    if (result == -1) {
      error_stack_t *e = cs_read_error(r->connection);
      return e ? e : parcel_error("Client server read error.");
    }
    if (result > 0) *got = static_cast<uint64_t>(result);
    return nullptr;
  }
  while (*got < n && !stop_requested(t)) {
    int64_t part = 0;
    int result = cs_read_timeout(r->connection, out + *got, static_cast<int64_t>(n - *got),
                                 kThreadReadSliceUs, &part);
    if (part > 0) *got += static_cast<uint64_t>(part);
    if (result == -1) {
      error_stack_t *e = cs_read_error(r->connection);
      return e ? e : parcel_error("Client server read error.");
    }
  }
  return nullptr;
}

void receive_thread_body(void *argument) {
  transact_receive_thread_t *t = static_cast<transact_receive_thread_t *>(argument);
  transact_receive_t *r = t->receive;
  mutex_variable_wait_below(t->eot_variable, kEotWaiting);
  error_stack_t *error = nullptr;
  while (!error && !stop_requested(t)) {
    int ready = cs_poll(r->connection, kThreadPollUs);
    if (ready == -1) {
      error = cs_read_error(r->connection);
      if (!error) {
        RS_FAIL("Client server read error not set.");
        error = parcel_error("Client server read error.");
      }
    } else if (ready == 1) {
      uint32_t number = 0;
      bool eot = false;
      error = transact_receive_parcel(r, t, &number, &eot);
      if (!error && eot) mutex_variable_wait_below(t->eot_variable, kEotWaiting);
    }
  }
  if (error) {
    rs_mutex_guard hold(t->mutex);
    t->error = error;
    atomic_store64(&t->error_flag, 1);
  }
  atomic_store32(&t->finished, 1);
  for (transact_channel_queue_t &q : r->manager->channels) queue_signal(&q);
  rs_mutex_guard hold(r->manager->mutex);
  mutex_variable_set(r->manager->data_blocked, error ? PARCEL_DATA_FAILED : PARCEL_DATA_READY);
}

void thread_free(transact_receive_thread_t *t) {
  if (t->eot_variable) mutex_variable_destroy(t->eot_variable);
  if (t->mutex) rs_mutex_destroy(t->mutex);
  es_free(t->error);
  t->magic1 = RECEIVE_THREAD_MAGIC1_STOPPED;
  t->magic2 = RECEIVE_THREAD_MAGIC2_STOPPED;
  mem_free(t);
}

error_stack_t *thread_start(transact_receive_t *r) {
  transact_receive_thread_t *t =
      static_cast<transact_receive_thread_t *>(mem_calloc(sizeof(transact_receive_thread_t)));
  t->magic1 = RECEIVE_THREAD_MAGIC1;
  t->magic2 = RECEIVE_THREAD_MAGIC2;
  t->receive = r;
  error_stack_t *e = rs_wrap_mutex_variable_create(
      nullptr, nullptr, &t->eot_variable, r->manager->eot ? kEotWaiting : kEotOpen,
      "transact receive eot variable");
  if (!e) e = rs_wrap_mutex_create(nullptr, nullptr, &t->mutex, "transact_rx");
  if (e) {
    thread_free(t);
    return e;
  }
  r->thread = t;
  e = rs_wrap_thread_launch(nullptr, nullptr, &t->thread, receive_thread_body, t, "trans_receive");
  if (e) {
    es_free(e);
    r->thread = nullptr;
    thread_free(t);
    return es_new(ES_CODE_GENERIC, "Receive thread creation error.");
  }
  rs_thread_set_priority(t->thread, RS_THREAD_PRIORITY_MIDDLE);
  return nullptr;
}

// Waits on the channel until it has data or has ended (data wanted), or
// until its EOC flag is set or it is woken, or the thread has finished.
void thread_wait_channel(transact_receive_t *r, transact_channel_queue_t *q, bool data_wanted) {
  transact_receive_thread_t *t = r->thread;
  rs_mutex_guard hold(q->mutex);
  for (;;) {
    if (thread_finished(t)) return;
    if (q->woken) {
      q->woken = false;
      return;
    }
    if (q->eoc) return;
    if (data_wanted && q->available) return;
    condition_timed_wait(q->condition, kWaitSliceMs);
  }
}

void report_state(transact_receive_t *r, uint32_t *transaction, bool *eot) {
  rs_mutex_guard hold(r->manager->mutex);
  if (transaction) *transaction = r->manager->expected_transaction;
  if (eot) *eot = r->manager->eot;
}

// ---- one parcel -------------------------------------------------------------

// Checks the header fields (everything here is peer data).
error_stack_t *check_header(transact_receive_t *r, const parcel_header_t *h,
                            compress_t *decompressor) {
  uint32_t counter = __atomic_add_fetch(&r->parcel_counter, 1, __ATOMIC_SEQ_CST);
  if (h->number != counter) return parcel_error("Parcel has bad parcel num.");
  uint32_t expected;
  {
    rs_mutex_guard hold(r->manager->mutex);
    expected = r->manager->expected_transaction;
  }
  if (h->transaction != expected) return parcel_error("Parcel has bad transact number.");
  if (h->channel >= PARCEL_CHANNELS) return parcel_error("Parcel has bad channel number.");
  if (h->flags & PARCEL_FLAG_EOT) {
    if (h->length > 0) return parcel_error("Parcel has EOT + non-zero block length.");
    if (h->flags & PARCEL_FLAG_EOC) return parcel_error("Parcel has EOT + EOC.");
    if (h->flags & PARCEL_FLAG_COMPRESSED) return parcel_error("Parcel has EOT + Compress.");
    return nullptr;
  }
  bool compressed = (h->flags & PARCEL_FLAG_COMPRESSED) != 0;
  if (compressed && !decompressor)
    return parcel_error("Received compressed inbound parcel for an uncompressed channel.");
  if (!compressed && decompressor)
    return parcel_error("Received uncompressed inbound parcel for a compressed channel.");
  if (h->length > PARCEL_MAX_LENGTH)
    return parcel_error("Parcel has length that is too big (sanity check).");
  return nullptr;
}

// Decompresses one block of `length` bytes into a new buffer; a stored
// block is its own buffer, its data where it lies.
error_stack_t *decompress_parcel(transact_receive_t *r, transact_receive_thread_t *t,
                                 compress_t *decompressor, parcel_buffer_t *block,
                                 uint64_t length, parcel_buffer_t **out) {
  *out = nullptr;
  const unsigned char *data = parcel_buffer_bytes(block);
  uint64_t raw = 0;
  uint64_t block_length = 0;
  error_stack_t *e = compress_header_lengths(data, length, &raw, &block_length);
  // The sender never compresses more than a parcel's data into one block.
  if (!e && block_length > length)
    e = es_new(ES_CODE_COMMUNICATION, "Compressed block of %" PRIu64 " bytes in a parcel of %" PRIu64 ".",
               static_cast<uint64_t>(block_length), static_cast<uint64_t>(length));
  if (!e && raw > PARCEL_MAX_LENGTH)
    e = es_new(ES_CODE_COMMUNICATION, "Uncompressed length %" PRIu64 " is too big (sanity check).",
               static_cast<uint64_t>(raw));
  // A stored block is read where it lies, without a copy.
  size_t start = 0, stored = 0;
  if (!e && compress_stored_data(data, length, raw, &start, &stored)) {
    block->start = start;
    block->length = stored;
    *out = block;
    return nullptr;
  }
  if (!e) e = parcel_alloc(r->manager, t, raw, out);
  if (!e) {
    size_t produced = 0;
    e = compress_transform(decompressor, PARCEL_COMPRESS_HEADER_VERSION, data, length,
                           parcel_buffer_bytes(*out), raw, &produced);
    if (!e) (*out)->length = produced;
  }
  if (e) {
    if (*out) parcel_release(r->manager, *out, false);
    *out = nullptr;
    es_add(e, "Inbound parcel did not decompress properly.");
  }
  return e;
}

// Queues the data (length above 0) and applies EOC and EOT; takes the buffer.
error_stack_t *deliver(transact_receive_t *r, const parcel_header_t *h, parcel_buffer_t *data) {
  parcel_manager_t *m = r->manager;
  transact_channel_queue_t *q = &m->channels[h->channel];
  {
    rs_mutex_guard hold_manager(m->mutex);
    if (data) {
      rs_mutex_guard hold_channel(q->mutex);
      if (q->eoc) {
        release_locked(m, data, false);
        return es_new(ES_CODE_GENERIC, "Channel has EOC set.");
      }
      m->held++;
      rs_queue_push(q->buffers, &data);
      q->available += data->length;
      q->received += data->length;
      q->parcels++;
      condition_broadcast(q->condition);
    }
    if (h->flags & PARCEL_FLAG_EOC) {
      rs_mutex_guard hold_channel(q->mutex);
      q->eoc = true;
      condition_broadcast(q->condition);
    }
    if ((h->flags & PARCEL_FLAG_EOT) && !m->eot) {
      m->eot = true;
      // Under the manager lock, so that a reset cannot come between.
      if (r->thread) mutex_variable_increment(r->thread->eot_variable);
      for (transact_channel_queue_t &c : m->channels) {
        rs_mutex_guard hold_channel(c.mutex);
        c.eoc = true;
        condition_broadcast(c.condition);
      }
    }
    update_blocked_locked(m);
  }
  return nullptr;
}

// Bytes read in one piece of a body: the CRC then runs over each piece
// while it is still in cache from the copy out of the socket.
const uint64_t kBodyPiece = 131072;
// Pad and trailer bytes a landing parcel may have (the pad is below the
// cipher block, 8 without deciphering).
const uint64_t kLandTail = 16;

// Reads n body bytes; the first `covered` of them go into the CRC piece by
// piece as they arrive.
error_stack_t *read_body(transact_receive_t *r, transact_receive_thread_t *t, unsigned char *out,
                         uint64_t n, uint64_t covered) {
  for (uint64_t at = 0; at < n;) {
    uint64_t k = n - at < kBodyPiece ? n - at : kBodyPiece, got = 0;
    error_stack_t *e = receive_read(r, t, out + at, k, &got);
    if (e) return e;
    if (got < k) return parcel_error("Remote server closed connection while reading data block+crc.");
    if (at < covered) sg_block(r->crc, out + at, covered - at < k ? covered - at : k);
    at += k;
  }
  return nullptr;
}

// Whether the parcel's data may land (see transact_receive_land) before
// anything of its body is read, and *head: the body bytes before the data
// (a stored block's header on a compressing channel).
bool land_possible(transact_receive_t *r, transact_receive_thread_t *t, const parcel_header_t *h,
                   const compress_t *decompressor, uint64_t body, uint64_t *head) {
  *head = 0;
  if (!r->land || t || r->thread || r->decryption || h->channel != r->land_channel ||
      (h->flags & PARCEL_FLAG_EOT))
    return false;
  uint64_t before = decompressor ? uint64_t(COMPRESS_HEADER_SIZE) : 0;
  if (h->length <= before || h->length - before > r->land_room - r->landed ||
      body - h->length > kLandTail)
    return false;
  // Queued bytes come first; data after EOC is the queue's error to give.
  parcel_manager_t *m = r->manager;
  transact_channel_queue_t *q = &m->channels[h->channel];
  rs_mutex_guard hold_manager(m->mutex);
  rs_mutex_guard hold_channel(q->mutex);
  if (q->current || rs_queue_count(q->buffers) || q->eoc) return false;
  *head = before;
  return true;
}

// Reads the head; when the block is stored and holds nothing but the data,
// reads the data to the destination and the pad and trailer, checks the
// CRC and sets *landed. Otherwise the head stays read for the caller.
error_stack_t *land_parcel(transact_receive_t *r, const parcel_header_t *h, bool covered,
                           uint64_t body, unsigned char *head, uint64_t head_length,
                           bool *landed) {
  *landed = false;
  uint64_t got = 0;
  error_stack_t *e = receive_read(r, nullptr, head, head_length, &got);
  if (!e && got < head_length)
    e = parcel_error("Remote server closed connection while reading data block+crc.");
  if (e) return e;
  uint64_t data = h->length - head_length;
  if (head_length) {
    // The checks decompress_parcel makes, from the header alone.
    uint64_t raw = 0, block_length = 0;
    size_t start = 0, stored = 0;
    error_stack_t *bad = compress_header_lengths(head, h->length, &raw, &block_length);
    bool fits = !bad && block_length <= h->length && raw <= PARCEL_MAX_LENGTH &&
                compress_stored_head(head, h->length, raw, &start, &stored) &&
                start == head_length && stored == data;
    es_free(bad);
    if (!fits) return nullptr;
  }
  if (covered) sg_block(r->crc, head, head_length);
  e = read_body(r, nullptr, r->land + r->landed, data, covered ? data : 0);
  unsigned char tail[kLandTail];
  uint64_t tail_length = body - h->length;
  if (!e) e = read_body(r, nullptr, tail, tail_length, covered ? tail_length - 4 : 0);
  if (e) return e;
  if (covered) {
    unsigned char crc[4];
    sg_retrieve(r->crc, crc);
    if (memcmp(crc, tail + tail_length - 4, 4) != 0)
      return parcel_error("Inbound parcel trailer CRC check failed.");
  }
  r->landed += data;
  transact_channel_queue_t *q = &r->manager->channels[h->channel];
  rs_mutex_guard hold(q->mutex);
  q->received += data;
  q->parcels++;
  *landed = true;
  return nullptr;
}

}  // namespace transact_receive_detail
