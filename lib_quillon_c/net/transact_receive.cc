// Receive side of a transaction (see transact_receive.h).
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

namespace {

const uint64_t kEotWaiting = 2;  // EOT variable: EOT arrived, tr_end not yet run
const uint64_t kEotOpen = 1;
const int64_t kWaitSliceMs = 1000;
const uint64_t kThreadPollUs = 10000;
const uint64_t kThreadReadSliceUs = 1000000;

error_stack_t *parcel_error(const char *text) { return es_new(ES_CODE_COMMUNICATION, "%s", text); }

// ---- object checks -------------------------------------------------------

void check_manager(const parcel_manager_t *m) {
  if (!m) {
    RS_FAIL("Object is NULL.");
    return;
  }
  if (m->magic1 != PARCEL_MANAGER_MAGIC1) RS_FAIL("Mag1.");
  if (m->magic2 != PARCEL_MANAGER_MAGIC2) RS_FAIL("Mag2.");
}

void check_queue(const transact_channel_queue_t *q) {
  if (!q) {
    RS_FAIL("Object is NULL.");
    return;
  }
  if (q->magic1 != CHANNEL_QUEUE_MAGIC1) RS_FAIL("Mag1.");
  if (q->magic2 != CHANNEL_QUEUE_MAGIC2) RS_FAIL("Mag2.");
}

void check_thread(const transact_receive_thread_t *t) {
  if (!t) {
    RS_FAIL("Thread is NULL.");
    return;
  }
  if (t->magic1 != RECEIVE_THREAD_MAGIC1) RS_FAIL("Mag1.");
  if (t->magic2 != RECEIVE_THREAD_MAGIC2) RS_FAIL("Mag2.");
}

// The channel's queue, or null (after the assertion) for a bad number.
transact_channel_queue_t *channel_queue(const transact_receive_t *r, uint32_t channel) {
  p_transact_receive(r);
  if (channel >= PARCEL_CHANNELS) {
    RS_FAIL("Channel out of range!");
    return nullptr;
  }
  transact_channel_queue_t *q = &r->manager->channels[channel];
  check_queue(q);
  return q;
}

// ---- parcel buffers --------------------------------------------------------

uint64_t size_class(uint64_t n) {
  uint64_t c = n + PARCEL_BLOCK_OVERHEAD;
  if (c <= PARCEL_BLOCK_SIZE) return PARCEL_BLOCK_SIZE;
  // Parcels of one block size and slightly different lengths share one.
  return (c + PARCEL_LARGE_STEP - 1) / PARCEL_LARGE_STEP * PARCEL_LARGE_STEP;
}

parcel_buffer_t *buffer_try_new(uint64_t capacity) {
  return static_cast<parcel_buffer_t *>(mem_alloc_try(sizeof(parcel_buffer_t) + capacity));
}

// Data-blocked variable: 1 while data is held or EOT arrived, else 0; a
// stopped receive thread's value is left alone.
void update_blocked_locked(parcel_manager_t *m) {
  uint64_t now = mutex_variable_get(m->data_blocked);
  if (now == PARCEL_DATA_FAILED) return;
  uint64_t want = (m->held > 0 || m->eot) ? PARCEL_DATA_READY : PARCEL_DATA_NONE;
  if (now != want) mutex_variable_set(m->data_blocked, want);
}

// Takes kept buffer i out of the list, in order, freeing it or not.
parcel_buffer_t *large_drop(parcel_manager_t *m, uint32_t i, bool free_it) {
  parcel_buffer_t *b = m->large[i];
  m->large_bytes -= b->charged;
  m->large_count--;
  for (uint32_t k = i; k < m->large_count; k++) m->large[k] = m->large[k + 1];
  if (!free_it) return b;
  mem_free(b);
  return nullptr;
}

void release_locked(parcel_manager_t *m, parcel_buffer_t *b, bool consumed) {
  uint64_t charged = b->charged;
  if (charged == PARCEL_BLOCK_SIZE && rs_queue_count(m->pool) < PARCEL_POOL_KEEP)
    rs_queue_push(m->pool, &b);
  else if (charged > PARCEL_BLOCK_SIZE && charged <= PARCEL_LARGE_KEEP_BYTES) {
    // The oldest kept make room: the sizes of the latest parcels win.
    while (m->large_count == PARCEL_LARGE_KEEP ||
           m->large_bytes + charged > PARCEL_LARGE_KEEP_BYTES)
      large_drop(m, 0, true);
    m->large[m->large_count++] = b;
    m->large_bytes += charged;
  } else {
    mem_free(b);
  }
  mutex_variable_subtract(m->allocated, charged);
  if (consumed) m->held--;
  update_blocked_locked(m);
}

// ---- channel queues --------------------------------------------------------

error_stack_t *queue_init(transact_channel_queue_t *q, uint32_t channel) {
  memset(q, 0, sizeof *q);
  q->magic1 = CHANNEL_QUEUE_MAGIC1;
  q->magic2 = CHANNEL_QUEUE_MAGIC2;
  q->channel = channel;
  q->buffers = rs_queue_create(sizeof(parcel_buffer_t *));
  error_stack_t *e = rs_wrap_mutex_create(nullptr, nullptr, &q->mutex,
                                          "transact receive channel mutex");
  if (!e) e = rs_wrap_condition_create(nullptr, nullptr, &q->condition, q->mutex);
  if (!e) e = rs_wrap_mutex_variable_create(nullptr, nullptr, &q->blocked, 0,
                                            "channel blocked variable");
  return e;
}

// Manager mutex held (buffers go back to the pool).
void queue_drop_all_locked(parcel_manager_t *m, transact_channel_queue_t *q) {
  if (q->current) release_locked(m, q->current, true);
  q->current = nullptr;
  q->offset = 0;
  parcel_buffer_t *b = nullptr;
  while (rs_queue_count(q->buffers)) {
    rs_queue_pop(q->buffers, &b);
    release_locked(m, b, true);
  }
  q->available = 0;
}

void queue_finalise(parcel_manager_t *m, transact_channel_queue_t *q) {
  if (q->magic1 != CHANNEL_QUEUE_MAGIC1) return;  // never set up
  if (q->buffers) queue_drop_all_locked(m, q);
  if (q->buffers) rs_queue_destroy(q->buffers);
  if (q->blocked) mutex_variable_destroy(q->blocked);
  if (q->condition) condition_destroy(q->condition);
  if (q->mutex) rs_mutex_destroy(q->mutex);
  q->magic1 = CHANNEL_QUEUE_MAGIC1_FREED;
  q->magic2 = CHANNEL_QUEUE_MAGIC2_FREED;
}

// Wakes a reader waiting on the channel (channel mutex not held).
void queue_signal(transact_channel_queue_t *q) {
  rs_mutex_guard hold(q->mutex);
  condition_broadcast(q->condition);
}

// Takes (buffer non-null) or drops up to n bytes; both mutexes are taken.
uint64_t queue_consume(transact_receive_t *r, uint32_t channel, unsigned char *out, uint64_t n,
                       const char *still_there) {
  transact_channel_queue_t *q = channel_queue(r, channel);
  if (!q) return 0;
  parcel_manager_t *m = r->manager;
  rs_mutex_guard hold_manager(m->mutex);
  rs_mutex_guard hold_channel(q->mutex);
  uint64_t got = 0;
  while (got < n) {
    if (!q->current) {
      if (rs_queue_count(q->buffers) == 0) {
        if (q->available > 0) RS_FAIL("%s", still_there);
        break;
      }
      rs_queue_pop(q->buffers, &q->current);
      q->offset = 0;
    }
    uint64_t left = q->current->length - q->offset;
    uint64_t k = n - got < left ? n - got : left;
    if (out) memcpy(out + got, parcel_buffer_bytes(q->current) + q->current->start + q->offset, k);
    got += k;
    q->offset += k;
    q->available -= k;
    if (q->offset == q->current->length) {
      release_locked(m, q->current, true);
      q->current = nullptr;
      q->offset = 0;
    }
  }
  return got;
}

// ---- parcel manager ----------------------------------------------------------

error_stack_t *manager_new(parcel_manager_t **out) {
  parcel_manager_t *m = static_cast<parcel_manager_t *>(mem_calloc(sizeof(parcel_manager_t)));
  m->magic1 = PARCEL_MANAGER_MAGIC1;
  m->magic2 = PARCEL_MANAGER_MAGIC2;
  m->expected_transaction = 1;
  m->budget = PARCEL_BUDGET_DEFAULT;
  m->pool = rs_queue_create(sizeof(parcel_buffer_t *));
  *out = m;
  error_stack_t *e = rs_wrap_mutex_create(nullptr, nullptr, &m->mutex,
                                          "transact receive parcel lock");
  for (uint32_t i = 0; !e && i < PARCEL_CHANNELS; i++) e = queue_init(&m->channels[i], i);
  if (!e) e = rs_wrap_mutex_variable_create(nullptr, nullptr, &m->data_blocked, 0,
                                            "parcel manager data blocked mutex");
  if (!e) e = rs_wrap_mutex_variable_create(nullptr, nullptr, &m->allocated, 0,
                                            "parcel manager memory allocated variable");
  return e;
}

void manager_destroy(parcel_manager_t *m) {
  if (!m) return;
  check_manager(m);
  // Also for a partly built manager: queues that were never set up are
  // skipped, and a queue holds no data before its manager is complete.
  for (transact_channel_queue_t &q : m->channels) queue_finalise(m, &q);
  parcel_buffer_t *b = nullptr;
  while (rs_queue_count(m->pool)) {
    rs_queue_pop(m->pool, &b);
    mem_free(b);
  }
  while (m->large_count > 0) large_drop(m, 0, true);
  rs_queue_destroy(m->pool);
  if (m->allocated) mutex_variable_destroy(m->allocated);
  if (m->data_blocked) mutex_variable_destroy(m->data_blocked);
  if (m->mutex) rs_mutex_destroy(m->mutex);
  m->magic1 = PARCEL_MANAGER_MAGIC1_FREED;
  m->magic2 = PARCEL_MANAGER_MAGIC2_FREED;
  mem_free(m);
}

bool channel_has_data(transact_receive_t *r) {
  parcel_manager_t *m = r->manager;
  for (transact_channel_queue_t &q : m->channels) {
    rs_mutex_guard hold(q.mutex);
    if (q.available) return true;
  }
  return false;
}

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

}  // namespace

unsigned char *parcel_buffer_bytes(parcel_buffer_t *buffer) {
  return reinterpret_cast<unsigned char *>(buffer + 1);
}

void p_transact_receive(const transact_receive_t *r) {
  if (!r) {
    RS_FAIL("p_transact_receive: Object is NULL.");
    return;
  }
  if (r->magic1 != TRANSACT_RECEIVE_MAGIC1) RS_FAIL("p_transact_receive: Mag1.");
  if (r->magic2 != TRANSACT_RECEIVE_MAGIC2) RS_FAIL("p_transact_receive: Mag2.");
}

// ---- parcel memory -------------------------------------------------------------

error_stack_t *parcel_alloc(parcel_manager_t *m, transact_receive_thread_t *t, uint64_t n,
                            parcel_buffer_t **buffer) {
  check_manager(m);
  *buffer = nullptr;
  uint64_t c = size_class(n);
  uint64_t budget;
  {
    rs_mutex_guard hold(m->mutex);
    budget = m->budget;
  }
  // A request the budget can never hold would wait for ever.
  if (c >= budget) return es_new(ES_CODE_ENOMEM, "Out of parcel space.");
  if (t) {
    while (!mutex_variable_timed_wait_below(kWaitSliceMs, m->allocated, budget - c)) {
      error_stack_t *e = ms_check_terminate();
      if (e) return e;
      if (stop_requested(t)) return parcel_error("Receive thread stopped.");
    }
  }
  rs_mutex_guard hold(m->mutex);
  parcel_buffer_t *b = nullptr;
  if (c == PARCEL_BLOCK_SIZE) {
    if (rs_queue_count(m->pool) == 0 &&
        mutex_variable_get(m->allocated) + PARCEL_BLOCK_SIZE < m->budget) {
      parcel_buffer_t *fresh = buffer_try_new(PARCEL_BLOCK_SIZE);
      if (fresh) rs_queue_push(m->pool, &fresh);
    }
    if (rs_queue_count(m->pool) == 0) return es_new(ES_CODE_ENOMEM, "Out of parcel space.");
    rs_queue_pop(m->pool, &b);
  } else if (mutex_variable_get(m->allocated) + c < m->budget) {
    // A kept buffer of this class, or one step above it (charged as it is).
    for (uint32_t i = m->large_count; i-- > 0 && b == nullptr;) {
      if (m->large[i]->charged < c || m->large[i]->charged > c + PARCEL_LARGE_STEP) continue;
      b = large_drop(m, i, false);
      c = b->charged;
    }
    if (b == nullptr) b = buffer_try_new(c);
  }
  if (!b) return es_new(ES_CODE_ENOMEM, "Out of parcel space.");
  b->length = n;
  b->charged = c;
  b->start = 0;
  mutex_variable_add(m->allocated, c);
  *buffer = b;
  return nullptr;
}

void parcel_release(parcel_manager_t *m, parcel_buffer_t *buffer, bool consumed) {
  check_manager(m);
  rs_mutex_guard hold(m->mutex);
  release_locked(m, buffer, consumed);
}

uint64_t parcel_manager_allocated(const parcel_manager_t *m) {
  check_manager(m);
  return mutex_variable_get(m->allocated);
}

// ---- life -------------------------------------------------------------------------

error_stack_t *transact_receive_new(client_server_t *connection, bool with_thread,
                                    uint64_t budget, transact_receive_t **receive) {
  *receive = nullptr;
  transact_receive_t *r = static_cast<transact_receive_t *>(mem_calloc(sizeof(transact_receive_t)));
  r->magic1 = TRANSACT_RECEIVE_MAGIC1;
  r->magic2 = TRANSACT_RECEIVE_MAGIC2;
  r->connection = connection;
  r->crc = sg_create(SF_CRC32);
  r->block_size = PARCEL_DEFAULT_BLOCK;
  r->prefix_length = parcel_prefix_length(r->block_size);
  r->header_length = r->prefix_length + PARCEL_HEADER_SIZE;
  r->header = static_cast<unsigned char *>(mem_alloc(r->header_length));
  r->header_plain = static_cast<unsigned char *>(mem_alloc(r->header_length));
  error_stack_t *e = manager_new(&r->manager);
  if (!e && with_thread) {
    if (budget > r->manager->budget) r->manager->budget = budget;
    e = thread_start(r);
  }
  if (e) {
    transact_receive_destroy(r);
    return e;
  }
  *receive = r;
  return nullptr;
}

error_stack_t *transact_receive_thread_stop(transact_receive_t *r) {
  p_transact_receive(r);
  transact_receive_thread_t *t = r->thread;
  if (!t) return nullptr;
  check_thread(t);
  if (atomic_load64(&t->error_flag) == 0) {
    atomic_store32(&t->stop_requested, 1);
    mutex_variable_decrement(t->eot_variable);
  }
  rs_thread_join(t->thread);
  error_stack_t *e = t->error;
  t->error = nullptr;
  r->thread = nullptr;
  thread_free(t);
  return e;
}

void transact_receive_destroy(transact_receive_t *r) {
  p_transact_receive(r);
  es_free(transact_receive_thread_stop(r));
  for (compress_t *&d : r->decompressors) {
    if (d) compress_free(d);
    d = nullptr;
  }
  sg_destroy(r->crc);
  manager_destroy(r->manager);
  if (r->decryption) encrypt_free(r->decryption);
  mem_free(r->header);
  mem_free(r->header_plain);
  r->magic1 = 0;
  r->magic2 = 0;
  mem_free(r);
}

// ---- accessors ----------------------------------------------------------------------

uint32_t transact_receive_count(const transact_receive_t *r) {
  p_transact_receive(r);
  return __atomic_load_n(&r->parcel_counter, __ATOMIC_SEQ_CST);
}

uint32_t transact_receive_number(const transact_receive_t *r) {
  p_transact_receive(r);
  rs_mutex_guard hold(r->manager->mutex);
  return r->manager->expected_transaction;
}

bool transact_receive_eot(const transact_receive_t *r) {
  p_transact_receive(r);
  rs_mutex_guard hold(r->manager->mutex);
  return r->manager->eot;
}

uint64_t transact_receive_available(const transact_receive_t *r, uint32_t channel) {
  transact_channel_queue_t *q = channel_queue(r, channel);
  if (!q) return 0;
  rs_mutex_guard hold(q->mutex);
  return q->available;
}

bool transact_receive_channel_ended(const transact_receive_t *r, uint32_t channel) {
  transact_channel_queue_t *q = channel_queue(r, channel);
  if (!q) return true;
  rs_mutex_guard hold_manager(r->manager->mutex);
  rs_mutex_guard hold_channel(q->mutex);
  return r->manager->eot || q->eoc;
}

uint64_t transact_receive_take(transact_receive_t *r, uint32_t channel, void *buffer,
                               uint64_t n) {
  if (!buffer && n) {
    RS_FAIL("Pointer is NULL.");
    return 0;
  }
  return queue_consume(r, channel, static_cast<unsigned char *>(buffer), n,
                       "Retrieve data still on channel.");
}

uint64_t transact_receive_discard(transact_receive_t *r, uint32_t channel, uint64_t n) {
  return queue_consume(r, channel, nullptr, n, "Discard data still on channel.");
}

void transact_receive_discard_all(transact_receive_t *r) {
  p_transact_receive(r);
  for (uint32_t c = 0; c < PARCEL_CHANNELS; c++)
    transact_receive_discard(r, c, transact_receive_available(r, c));
  rs_mutex_guard hold(r->manager->mutex);
  if (r->manager->held > 0) RS_FAIL("Data still in parcel manager.");
}

void transact_receive_land(transact_receive_t *r, uint32_t channel, void *destination,
                           uint64_t room) {
  if (!channel_queue(r, channel)) return;
  if (!destination && room) {
    RS_FAIL("Pointer is NULL.");
    return;
  }
  r->land = static_cast<unsigned char *>(destination);
  r->land_channel = channel;
  r->land_room = destination ? room : 0;
  r->landed = 0;
}

uint64_t transact_receive_land_end(transact_receive_t *r) {
  p_transact_receive(r);
  uint64_t landed = r->landed;
  r->land = nullptr;
  r->land_room = 0;
  r->landed = 0;
  return landed;
}

// ---- receiving --------------------------------------------------------------------------

error_stack_t *transact_receive_parcel(transact_receive_t *r, transact_receive_thread_t *t,
                                       uint32_t *transaction, bool *eot) {
  p_transact_receive(r);
  if (t) check_thread(t);
  report_state(r, transaction, eot);
  sg_reset(r->crc);

  uint32_t prefix = r->prefix_length;
  uint32_t header_length = r->header_length;
  uint64_t got = 0;
  error_stack_t *e = receive_read(r, t, r->header, header_length, &got);
  if (e) return e;
  if (got < header_length)
    return parcel_error("Remote server closed connection while reading header.");
  const unsigned char *h = r->header;
  if (r->decryption) {
    uint64_t produced = 0;
    encrypt_block(r->decryption, r->header, header_length, r->header_plain, header_length,
                  &produced);
    if (produced != header_length) {
      RS_FAIL("Decrypted wrong number of bytes.");
      return parcel_error("Inbound parcel did not decipher.");
    }
    h = r->header_plain;
  }

  unsigned char crc[4];
  sg_block(r->crc, h, prefix + PARCEL_FIELDS_SIZE);
  sg_retrieve(r->crc, crc);
  if (memcmp(crc, h + prefix + PARCEL_FIELDS_SIZE, 4) != 0)
    return parcel_error("Inbound parcel header CRC check failed.");
  parcel_header_t header;
  parcel_header_decode(h + prefix, &header);
  bool covered = (header.flags & PARCEL_FLAG_NO_CRC) == 0;
  if (covered) sg_block(r->crc, h + prefix + PARCEL_FIELDS_SIZE, 4);

  compress_t *decompressor = nullptr;
  if (header.channel < PARCEL_CHANNELS) {
    rs_mutex_guard hold(r->manager->mutex);
    decompressor = r->decompressors[header.channel];
  }
  e = check_header(r, &header, decompressor);
  if (e) return e;
  bool is_eot = (header.flags & PARCEL_FLAG_EOT) != 0;

  // Data, pad and trailer; the length was bounded above.
  uint64_t body = parcel_body_length(prefix, header.length, r->block_size);
  unsigned char head[COMPRESS_HEADER_SIZE];
  uint64_t head_length = 0;
  if (land_possible(r, t, &header, decompressor, body, &head_length)) {
    bool landed = false;
    e = land_parcel(r, &header, covered, body, head, head_length, &landed);
    if (!e && landed) {
      e = deliver(r, &header, nullptr);
      report_state(r, transaction, eot);
    }
    if (e || landed) return e;
  }
  // Deciphered bytes are checked after deciphering, plain ones as they
  // arrive.
  const bool check_on_arrival = covered && !r->decryption;
  parcel_buffer_t *buffer = nullptr;
  e = parcel_alloc(r->manager, t, body, &buffer);
  if (e) return e;
  memcpy(parcel_buffer_bytes(buffer), head, head_length);
  if (check_on_arrival) sg_block(r->crc, head, head_length);
  e = read_body(r, t, parcel_buffer_bytes(buffer) + head_length, body - head_length,
                check_on_arrival ? body - 4 - head_length : 0);
  if (!e && r->decryption) {
    parcel_buffer_t *plain = nullptr;
    e = parcel_alloc(r->manager, t, body, &plain);
    if (!e) {
      uint64_t produced = 0;
      encrypt_block(r->decryption, parcel_buffer_bytes(buffer), body, parcel_buffer_bytes(plain),
                    body, &produced);
      parcel_release(r->manager, buffer, false);
      buffer = plain;
      if (produced != body) {
        RS_FAIL("Decrypted wrong number of bytes.");
        e = parcel_error("Inbound parcel did not decipher.");
      }
    }
  }
  if (!e && covered) {
    const unsigned char *bytes = parcel_buffer_bytes(buffer);
    if (!check_on_arrival) sg_block(r->crc, bytes, body - 4);
    sg_retrieve(r->crc, crc);
    if (memcmp(crc, bytes + body - 4, 4) != 0)
      e = parcel_error("Inbound parcel trailer CRC check failed.");
  }
  if (!e) {
    if (!is_eot && decompressor) {
      parcel_buffer_t *plain = nullptr;
      e = decompress_parcel(r, t, decompressor, buffer, header.length, &plain);
      if (plain != buffer) parcel_release(r->manager, buffer, false);
      buffer = plain;
    } else {
      buffer->length = header.length;
    }
  }
  if (e) {
    if (buffer) parcel_release(r->manager, buffer, false);
    return e;
  }
  if (buffer->length == 0) {
    parcel_release(r->manager, buffer, false);
    buffer = nullptr;
  }
  e = deliver(r, &header, buffer);
  report_state(r, transaction, eot);
  return e;
}

error_stack_t *transact_receive_one(transact_receive_t *r, uint32_t *transaction, bool *eot) {
  p_transact_receive(r);
  transact_receive_thread_t *t = r->thread;
  if (!t) return transact_receive_parcel(r, nullptr, transaction, eot);
  while (!mutex_variable_timed_wait_above(kWaitSliceMs, r->manager->data_blocked, 0) &&
         !thread_finished(t))
    continue;
  report_state(r, transaction, eot);
  return thread_error_copy(t);
}

error_stack_t *transact_receive_for_channel(transact_receive_t *r, uint32_t channel,
                                            uint32_t *transaction, bool *eot) {
  transact_channel_queue_t *q = channel_queue(r, channel);
  if (!q) return parcel_error("Channel out of range!");
  if (!r->thread) {
    if (transact_receive_available(r, channel) == 0 && !transact_receive_channel_ended(r, channel))
      return transact_receive_parcel(r, nullptr, transaction, eot);
    report_state(r, transaction, eot);
    return nullptr;
  }
  thread_wait_channel(r, q, true);
  report_state(r, transaction, eot);
  return thread_error_copy(r->thread);
}

error_stack_t *transact_receive_wait_channel_end(transact_receive_t *r, uint32_t channel,
                                                 bool *ended) {
  transact_channel_queue_t *q = channel_queue(r, channel);
  *ended = false;
  if (!q) return parcel_error("Channel out of range!");
  error_stack_t *e = nullptr;
  if (!r->thread) {
    while (!transact_receive_channel_ended(r, channel)) {
      uint32_t number = 0;
      bool eot = false;
      e = transact_receive_parcel(r, nullptr, &number, &eot);
      if (e || eot) break;
    }
  } else {
    thread_wait_channel(r, q, false);
    e = thread_error_copy(r->thread);
  }
  *ended = transact_receive_channel_ended(r, channel);
  return e;
}

error_stack_t *transact_receive_poll(transact_receive_t *r, int64_t timeout_us, bool *ready) {
  p_transact_receive(r);
  *ready = false;
  transact_receive_thread_t *t = r->thread;
  if (!t) {
    int result;
    if (timeout_us < 0) {
      do {
        result = cs_poll(r->connection, kThreadReadSliceUs);
      } while (result == 0 && !ms_terminating());
    } else {
      result = cs_poll(r->connection, static_cast<uint64_t>(timeout_us));
    }
    *ready = result == 1;
  } else {
    int64_t ms = timeout_us < 0 ? -1 : timeout_us / 1000;
    mutex_variable_timed_wait_above(ms, r->manager->data_blocked, 0);
    *ready = channel_has_data(r);
    if (!*ready) {
      error_stack_t *e = thread_error_copy(t);
      if (e) return e;
    }
  }
  // With the thread a read error has already ended it and come back above.
  if (!t && !*ready && cs_has_read_error(r->connection)) {
    error_stack_t *e = es_add_or_new(cs_read_error(r->connection), ES_CODE_GENERIC,
                                     "Client server read error detected during receive poll");
    es_set_code(e, ES_CODE_GENERIC);
    return e;
  }
  return nullptr;
}

error_stack_t *transact_receive_pending(transact_receive_t *r, bool *ready) {
  return transact_receive_poll(r, 0, ready);
}

// ---- settings -----------------------------------------------------------------------------

void transact_receive_decrypt(transact_receive_t *r, encrypt_function_t cipher, const void *key,
                              uint64_t key_length) {
  p_transact_receive(r);
  rs_mutex_guard hold(r->manager->mutex);
  if (r->decryption) {
    RS_FAIL("Decryption already on.");
    return;
  }
  r->decryption = encrypt_new(cipher, ENCRYPT_DECRYPT, key, key_length);
  if (!r->decryption) return;
  r->block_size = static_cast<uint32_t>(encrypt_block_length(r->decryption));
  r->prefix_length = parcel_prefix_length(r->block_size);
  r->header_length = r->prefix_length + PARCEL_HEADER_SIZE;
  mem_realloc(&r->header, r->header_length);
  mem_realloc(&r->header_plain, r->header_length);
}

void transact_receive_set_decompression(transact_receive_t *r, uint32_t channel) {
  transact_channel_queue_t *q = channel_queue(r, channel);
  if (!q) return;
  rs_mutex_guard hold(r->manager->mutex);
  if (r->decompressors[channel]) {
    RS_FAIL("Twice.");
    return;
  }
  {
    rs_mutex_guard hold_channel(q->mutex);
    if (q->available) {
      RS_FAIL("Decompression cannot be turned on with data waiting.");
      return;
    }
  }
  r->decompressors[channel] = compress_new_decompressor();
}

void transact_receive_clear_decompression(transact_receive_t *r) {
  p_transact_receive(r);
  rs_mutex_guard hold(r->manager->mutex);
  for (compress_t *&d : r->decompressors) {
    if (d) compress_free(d);
    d = nullptr;
  }
}

namespace {

void reset_channel_locked(parcel_manager_t *m, transact_channel_queue_t *q) {
  rs_mutex_guard hold(q->mutex);
  queue_drop_all_locked(m, q);
  q->eoc = false;
  q->woken = false;
  q->received = 0;
  q->parcels = 0;
}

}  // namespace

void transact_receive_reset_channel(transact_receive_t *r, uint32_t channel) {
  transact_channel_queue_t *q = channel_queue(r, channel);
  if (!q) return;
  if (r->land && r->land_channel == channel) transact_receive_land_end(r);
  rs_mutex_guard hold(r->manager->mutex);
  reset_channel_locked(r->manager, q);
}

void transact_receive_reset(transact_receive_t *r) {
  p_transact_receive(r);
  parcel_manager_t *m = r->manager;
  rs_mutex_guard hold(m->mutex);
  if (!m->eot) return;
  transact_receive_land_end(r);
  for (transact_channel_queue_t &q : m->channels) reset_channel_locked(m, &q);
  m->eot = false;
  m->expected_transaction++;
  update_blocked_locked(m);
  if (r->thread) mutex_variable_decrement(r->thread->eot_variable);
}

void transact_receive_wake_channel(transact_receive_t *r, uint32_t channel) {
  transact_channel_queue_t *q = channel_queue(r, channel);
  if (!q) return;
  if (!r->thread) {
    RS_FAIL("Transact receive threads not enabled");
    return;
  }
  rs_mutex_guard hold(q->mutex);
  q->woken = true;
  condition_broadcast(q->condition);
}
