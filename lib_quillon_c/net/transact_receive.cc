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
#include "lib_quillon_c/net/transact_receive_internal.h"

using namespace transact_receive_detail;

// Reads parcels off a connection, checks, deciphers and decompresses them, and hands them to
// per-channel queues from which the owner takes or discards bytes. transact_receive_parcel does
// this work for the owner directly or for a receive thread; with a thread, the waiting calls only
// watch shared state and return a copy of the thread's error. Parcel buffers are charged against
// the manager's budget. Where both locks are needed, the manager mutex is taken before a channel's
// mutex. After EOT, transact_receive_reset empties the queues and moves to the next transaction
// number.
unsigned char *parcel_buffer_bytes(parcel_buffer_t *buffer) {
  return reinterpret_cast<unsigned char *>(buffer + 1);
}

// RS_FAIL is not relied on to stop the program: the null case returns before the object is read,
// and callers in this file likewise return a fallback value after it.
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
    // Waits in slices so that termination and a stop request are noticed while memory is short.
    // The bound matches the later tests: with a budget of 1000 and c of 300 it waits until
    // allocated is below 700, so that allocated + c stays below 1000.
    while (!mutex_variable_timed_wait_below(kWaitSliceMs, m->allocated, budget - c)) {
      error_stack_t *e = ms_check_terminate();
      if (e) return e;
      if (stop_requested(t)) return parcel_error("Receive thread stopped.");
    }
  }
  rs_mutex_guard hold(m->mutex);
  parcel_buffer_t *b = nullptr;
  if (c == PARCEL_BLOCK_SIZE) {
    // A new block is made only when the pool is empty and the budget still has room; it goes
    // through the pool so that the pop below serves both cases.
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
  // A reused buffer still carries values from its last use, so all three fields are set. The
  // charge added to allocated is the one stored in the buffer, which can be larger than n.
  b->length = n;
  b->charged = c;
  b->start = 0;
  mutex_variable_add(m->allocated, c);
  *buffer = b;
  return nullptr;
}

// Takes the manager mutex itself, so a caller already holding it must use release_locked instead.
// The receive path below passes false for consumed, for buffers that never reached a channel
// queue.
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
  // The zeroed memory matters: decompressors, decryption, thread and landing fields start out as
  // null or off, which lets transact_receive_destroy run on a half-built object when a later step
  // fails.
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
    // The budget argument can only raise the manager's own default, and it is ignored without a
    // thread.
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

// Stops and joins the receive thread and passes its stored error to the caller, who must free it.
// Without a thread it returns null, so a second call is harmless.
error_stack_t *transact_receive_thread_stop(transact_receive_t *r) {
  p_transact_receive(r);
  transact_receive_thread_t *t = r->thread;
  if (!t) return nullptr;
  check_thread(t);
  // A thread that has already failed needs no signal, only the join. Otherwise the stop flag is
  // stored before the decrement, so that a thread released by the decrement finds the request
  // already set.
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
  // The thread is joined before anything else is freed, since it uses the manager, the checksum,
  // the header buffers and the decompressors.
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
  // An atomic load instead of the manager mutex, since a receive thread may be counting parcels at
  // the same moment.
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

// A channel has ended by its own EOC or by the EOT of the transaction. This says nothing about
// bytes still queued, so callers ask transact_receive_available as well. An invalid channel counts
// as ended, which keeps loops that wait for the end from running on.
bool transact_receive_channel_ended(const transact_receive_t *r, uint32_t channel) {
  transact_channel_queue_t *q = channel_queue(r, channel);
  if (!q) return true;
  // Both locks are held together so that the two flags are read as one state. The order, manager
  // and then channel, must be the same everywhere or two threads could deadlock.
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

// Shares queue_consume with transact_receive_take; the null destination is what makes it drop the
// bytes, which is why take refuses a null buffer with a nonzero n.
uint64_t transact_receive_discard(transact_receive_t *r, uint32_t channel, uint64_t n) {
  return queue_consume(r, channel, nullptr, n, "Discard data still on channel.");
}

void transact_receive_discard_all(transact_receive_t *r) {
  p_transact_receive(r);
  for (uint32_t c = 0; c < PARCEL_CHANNELS; c++)
    transact_receive_discard(r, c, transact_receive_available(r, c));
  rs_mutex_guard hold(r->manager->mutex);
  // Each channel was emptied by the count it had just reported, so parcels still held here mean
  // that the manager's accounting and the queues disagree, or that more data arrived meanwhile.
  if (r->manager->held > 0) RS_FAIL("Data still in parcel manager.");
}

// Registers one destination for the whole receiver: a second call replaces the first and clears
// its count. The memory stays the caller's and must remain valid until transact_receive_land_end
// or a reset that ends the landing.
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

// Reads the count before clearing it, so a second call returns 0. Once the pointer is null, later
// parcels go to the queues.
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
  // Filled in before any early return, so the caller has valid values on failure too; reported
  // again after delivery, which can change them.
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
  // The header is deciphered as a unit of its own, into a second buffer; from here on h points at
  // whichever copy is plain.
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
  // The trailer checksum carries on from the header's: prefix and fields are already summed, then
  // come the four header CRC bytes, then the body without its last four. A parcel flagged as
  // having no CRC skips this and the trailer comparison, but its header was still checked.
  if (covered) sg_block(r->crc, h + prefix + PARCEL_FIELDS_SIZE, 4);

  compress_t *decompressor = nullptr;
  // The channel number has not passed check_header yet, so it is tested here before it is used as
  // an index. The lock pairs with the setters, which change the array under the same mutex.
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
  // Tries to put the data straight into the buffer given to transact_receive_land. The attempt may
  // already have read the first head_length bytes of the body off the stream; if nothing lands,
  // these are kept in head and reused below.
  if (land_possible(r, t, &header, decompressor, body, &head_length)) {
    bool landed = false;
    e = land_parcel(r, &header, covered, body, head, head_length, &landed);
    if (!e && landed) {
      // Landed data needs no queue entry, but the header still has to be delivered, with a null
      // buffer.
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
  // The bytes already read go to the front of the buffer and into the checksum first, so both
  // continue in stream order.
  memcpy(parcel_buffer_bytes(buffer), head, head_length);
  if (check_on_arrival) sg_block(r->crc, head, head_length);
  // The last argument leaves the trailer out of the running sum. With a body of 1000 and a head of
  // 20, 980 bytes are read and the first 976 of them summed; the trailer then sits at offset 996.
  e = read_body(r, t, parcel_buffer_bytes(buffer) + head_length, body - head_length,
                check_on_arrival ? body - 4 - head_length : 0);
  if (!e && r->decryption) {
    parcel_buffer_t *plain = nullptr;
    // The cipher text is released only after deciphering, so for a while the budget is charged for
    // two buffers of this size. If this allocation fails, buffer still names the cipher text and
    // the error path below releases it.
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
      // The decompressor may hand back the buffer it was given, hence the comparison before
      // releasing. If it fails and leaves plain null, the input is released here and buffer
      // becomes null, which the error path below allows for.
      e = decompress_parcel(r, t, decompressor, buffer, header.length, &plain);
      if (plain != buffer) parcel_release(r->manager, buffer, false);
      buffer = plain;
    } else {
      // The allocation set length to the whole body; cutting it to the header's length hides pad
      // and trailer from readers.
      buffer->length = header.length;
    }
  }
  if (e) {
    if (buffer) parcel_release(r->manager, buffer, false);
    return e;
  }
  // A parcel without data, such as one that only carries a flag, is delivered without a buffer, so
  // no empty entry uses up parcel memory.
  if (buffer->length == 0) {
    parcel_release(r->manager, buffer, false);
    buffer = nullptr;
  }
  // From this call on the buffer belongs to deliver; it is not released here even when deliver
  // fails.
  e = deliver(r, &header, buffer);
  report_state(r, transaction, eot);
  return e;
}

// Without a thread this reads one parcel. With one it reads nothing itself: it waits until
// data_blocked rises above zero or the thread has finished, waking every slice to check the
// latter.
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

// Without a thread at most one parcel is read, and only when the channel is empty and still open.
// That parcel may belong to another channel, so a caller that needs data has to check and call
// again.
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
    // Parcels for other channels are queued along the way, so waiting for one channel can use
    // parcel memory for the rest.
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

// Tells whether a receive would find input, without consuming any. A negative timeout waits
// without limit, except that the direct poll also gives up when the process is terminating.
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
    // Microseconds are cut to whole milliseconds: 1500 becomes 1, and 999 becomes 0, which does
    // not wait.
    int64_t ms = timeout_us < 0 ? -1 : timeout_us / 1000;
    mutex_variable_timed_wait_above(ms, r->manager->data_blocked, 0);
    *ready = channel_has_data(r);
    // Queued data is reported before the thread's error, so bytes that arrived ahead of a failure
    // can still be read.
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
  // The prefix depends on the cipher's block size, and the header length on the prefix. Both
  // header buffers must follow, or the next header could be read past their end.
  r->block_size = static_cast<uint32_t>(encrypt_block_length(r->decryption));
  r->prefix_length = parcel_prefix_length(r->block_size);
  r->header_length = r->prefix_length + PARCEL_HEADER_SIZE;
  mem_realloc(&r->header, r->header_length);
  mem_realloc(&r->header_plain, r->header_length);
}

// Must come before data of the channel is queued, and only once until the decompressor is cleared.
// The manager mutex is held throughout, so transact_receive_parcel sees either no decompressor or
// a complete one.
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

// Afterwards each channel takes parcels as plain again, and transact_receive_set_decompression may
// be called anew.
void transact_receive_clear_decompression(transact_receive_t *r) {
  p_transact_receive(r);
  rs_mutex_guard hold(r->manager->mutex);
  for (compress_t *&d : r->decompressors) {
    if (d) compress_free(d);
    d = nullptr;
  }
}

namespace {

// The caller holds the manager mutex, which dropping the queued parcels needs; the channel's own
// mutex is taken here, second in the lock order.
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
  // Landing on this channel is stopped first, and its count is lost; landing on another channel
  // goes on.
  if (r->land && r->land_channel == channel) transact_receive_land_end(r);
  rs_mutex_guard hold(r->manager->mutex);
  reset_channel_locked(r->manager, q);
}

void transact_receive_reset(transact_receive_t *r) {
  p_transact_receive(r);
  parcel_manager_t *m = r->manager;
  rs_mutex_guard hold(m->mutex);
  // Does nothing until the peer's EOT has arrived, so the number cannot run ahead of the stream.
  // Clearing eot below makes a repeated call a no-op.
  if (!m->eot) return;
  transact_receive_land_end(r);
  for (transact_channel_queue_t &q : m->channels) reset_channel_locked(m, &q);
  m->eot = false;
  m->expected_transaction++;
  update_blocked_locked(m);
  // Comes last, once the queues, the EOT flag and the expected number are ready for the next
  // transaction, because it signals the receive thread.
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
  // The flag is set under the mutex before the broadcast, so a waiter that checks it under the
  // same mutex cannot miss a wake that comes just before it sleeps.
  q->woken = true;
  condition_broadcast(q->condition);
}
