// Send side of a transaction (see transact_send.h).
#include "lib_quillon_c/net/transact_send.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <zlib.h>

#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/crypt/encrypt.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_random.h"
#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Grows a kept buffer; never shrinks it (the old content may be dropped).
unsigned char *grow(rope_t *rope, uint64_t n) {
  if (rope_length(rope) < n) rope_set_length(rope, n);
  return rope_data(rope);
}

bool check_channel(uint32_t channel) {
  if (channel < PARCEL_CHANNELS) return true;
  RS_FAIL("transact_send: Channel out of range!");
  return false;
}

// Compresses the data into out (at least length + 32 bytes); a stored
// block is the codec's own fallback, so that always suffices.
size_t compress_into(compress_t *compressor, const void *data, uint64_t length,
                     unsigned char *out, uint64_t capacity) {
  static const unsigned char kNothing[1] = {0};
  size_t produced = 0;
  error_stack_t *error = compress_transform(compressor, PARCEL_COMPRESS_HEADER_VERSION,
                                            length ? data : kNothing, length, out, capacity,
                                            &produced);
  if (error) {
    RS_FAIL("transact_send.compress_block: Should never fail.");
    es_free(error);
  }
  return produced;
}

// Compresses the data into the compression buffer; the block replaces the
// data.
void compress_block(transact_send_t *send, compress_t *compressor, const void **data,
                    uint64_t *length) {
  uint64_t capacity = *length + PARCEL_COMPRESS_OVERHEAD;
  unsigned char *out = grow(send->compress_buffer, capacity);
  *length = compress_into(compressor, *data, *length, out, capacity);
  *data = out;
}

void pool_stop(transact_send_t *send);

}  // namespace

void p_transact_send(const transact_send_t *send) {
  if (!send) {
    RS_FAIL("p_transact_send: Object is NULL.");
    return;
  }
  if (send->magic1 != TRANSACT_SEND_MAGIC1) RS_FAIL("p_transact_send: Mag1.");
  if (send->magic2 != TRANSACT_SEND_MAGIC2) RS_FAIL("p_transact_send: Mag2.");
}

error_stack_t *transact_send_new(client_server_t *connection, transact_send_t **send) {
  transact_send_t *s = static_cast<transact_send_t *>(mem_calloc(sizeof(transact_send_t)));
  s->magic1 = TRANSACT_SEND_MAGIC1;
  s->connection = connection;
  for (bool &on : s->trailer_crc) on = true;
  s->crc = sg_create(SF_CRC32);
  s->random = rs_random_create(ms_random_seed());
  s->parcel_buffer = rope_create_sized(0);
  s->compress_buffer = rope_create_sized(0);
  s->encrypt_buffer = rope_create_sized(0);
  s->magic2 = TRANSACT_SEND_MAGIC2;
  *send = s;
  return nullptr;
}

void transact_send_destroy(transact_send_t *send) {
  p_transact_send(send);
  pool_stop(send);
  transact_send_clear_compression(send);
  sg_destroy(send->crc);
  if (send->encryption) encrypt_free(send->encryption);
  rs_random_destroy(send->random);  // clears the generator state
  rope_destroy(send->parcel_buffer);
  rope_destroy(send->compress_buffer);
  rope_destroy(send->encrypt_buffer);
  send->magic1 = TRANSACT_SEND_MAGIC1_FREED;
  send->magic2 = TRANSACT_SEND_MAGIC2_FREED;
  mem_free(send);
}

uint32_t transact_send_count(const transact_send_t *send) {
  p_transact_send(send);
  return send->parcel_counter;
}

void transact_send_reset(transact_send_t *send) {
  p_transact_send(send);
  for (bool &on : send->trailer_crc) on = true;
}

void transact_send_crc_off(transact_send_t *send, uint32_t channel) {
  p_transact_send(send);
  if (check_channel(channel)) send->trailer_crc[channel] = false;
}

void transact_send_clear_compression(transact_send_t *send) {
  p_transact_send(send);
  for (compress_t *&c : send->compressors) {
    if (c) compress_free(c);
    c = nullptr;
  }
}

void transact_send_set_compression(transact_send_t *send, uint32_t channel, uint32_t algorithm) {
  p_transact_send(send);
  if (!check_channel(channel)) return;
  if (algorithm == COMPRESS_NONE) {
    RS_FAIL("Compress type \"none\" not supported.");
    return;
  }
  if (send->compressors[channel]) {
    RS_FAIL("Enabling compression when already enabled.");
    return;
  }
  send->compressors[channel] = compress_new(algorithm, PARCEL_COMPRESS_HEADER_VERSION);
}

void transact_send_encrypt(transact_send_t *send, encrypt_function_t cipher, const void *key,
                           uint64_t key_length) {
  p_transact_send(send);
  if (send->encryption) {
    RS_FAIL("transact_send_encrypt: Encryption already on.");
    return;
  }
  send->encryption = encrypt_new(cipher, ENCRYPT_ENCRYPT, key, key_length);
}


// ---- helper threads compressing the pieces of one call ----------------------------
//
// Under the mutex: pieces [0, next) are taken, each done or being compressed
// (busy counts those); nothing at or past written + window is taken, so the
// slot a piece goes to (its index mod window) never holds one not yet
// written. Each thread has its own compressors (one per algorithm): a
// compressor serves one thread at a time.
struct transact_send_pool_t {
  std::mutex mutex;
  std::condition_variable work_ready, done_changed;
  std::vector<std::thread> threads;
  bool stop = false;
  uint32_t algorithm = 0;
  const unsigned char *data = nullptr;
  uint64_t length = 0, block = 0, count = 0, next = 0, written = 0, busy = 0, window = 0;
  // Pieces before head went out already (a call took the front of a
  // prepared run and left the rest prepared).
  uint64_t head = 0;
  // A settle let the caller change the prepared bytes: the run is no
  // longer continued or sent in part.
  bool settled = false;
  std::vector<uint8_t> done;
  std::vector<std::vector<unsigned char>> slots;
  std::vector<size_t> produced;
  // The CRC-32 of each slot's block, made beside it when crc is set (the
  // channel's trailer covers the data), so that the writing thread only
  // joins it to the header's.
  bool crc = false;
  std::vector<uint32_t> block_crc;
  std::vector<uint8_t> has_crc;
  // Set up by transact_send_prepare for a call still to come: channel,
  // length and block of that call.
  bool prepared = false;
  uint32_t prepared_channel = 0;
  // Room kept before each slot's block for the parcel's prefix and header
  // and after it for pad and trailer, so that the parcel is built around
  // the block where it lies.
  uint64_t room_before = 0, room_after = 0;

  struct tools_t {
    compress_t *by_algorithm[COMPRESS_CORE_SLOTS] = {};
    ~tools_t() {
      for (compress_t *c : by_algorithm)
        if (c != nullptr) compress_free(c);
    }
    compress_t *get(uint32_t algorithm) {
      if (algorithm >= COMPRESS_CORE_SLOTS) return nullptr;
      if (by_algorithm[algorithm] == nullptr)
        by_algorithm[algorithm] = compress_new(algorithm, PARCEL_COMPRESS_HEADER_VERSION);
      return by_algorithm[algorithm];
    }
  };

  bool can_take() const { return next < count && next < written + window; }
  // Called with the lock held; returns with it held.
  void compress_taken(std::unique_lock<std::mutex> &lock, compress_t *compressor) {
    const uint64_t i = next++;
    busy++;
    const uint64_t at = i * block, n = at + block <= length ? block : length - at;
    std::vector<unsigned char> &slot = slots[i % window];
    const unsigned char *from = data + at;  // data may be moved to a copy meanwhile
    const uint64_t room = room_before + room_after;
    unsigned char *into = slot.data() + room_before;
    lock.unlock();
    const bool with_crc = crc;
    const size_t made =
        compressor != nullptr ? compress_into(compressor, from, n, into, slot.size() - room) : 0;
    const uint32_t sum = with_crc ? rs_crc32(0, into, static_cast<uint32_t>(made)) : 0;
    lock.lock();
    produced[i % window] = made;
    block_crc[i % window] = sum;
    has_crc[i % window] = with_crc;
    done[i] = 1;
    busy--;
    done_changed.notify_all();
  }
  void run_worker() {
    tools_t tools;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return stop || can_take(); });
      if (stop) break;
      compress_taken(lock, tools.get(algorithm));
    }
  }
};

namespace {

void pool_start(transact_send_t *send) {
  auto *p = new transact_send_pool_t();
  p->window = 2 * (uint64_t{send->workers} + 1);
  p->slots.resize(static_cast<size_t>(p->window));
  p->produced.resize(static_cast<size_t>(p->window));
  p->block_crc.resize(static_cast<size_t>(p->window));
  p->has_crc.resize(static_cast<size_t>(p->window));
  for (uint32_t k = 0; k < send->workers; k++) p->threads.emplace_back([p] { p->run_worker(); });
  send->pool = p;
}

void pool_stop(transact_send_t *send) {
  transact_send_pool_t *p = send->pool;
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->stop = true;
  }
  p->work_ready.notify_all();
  for (std::thread &t : p->threads) t.join();
  delete p;
  send->pool = nullptr;
}

}  // namespace

namespace {

uint32_t frame_block(const transact_send_t *send) {
  return send->encryption ? static_cast<uint32_t>(encrypt_block_length(send->encryption))
                          : static_cast<uint32_t>(PARCEL_DEFAULT_BLOCK);
}

// Bytes of a parcel before its data: prefix, header fields, header CRC.
uint64_t frame_head(const transact_send_t *send) {
  return parcel_prefix_length(frame_block(send)) + PARCEL_FIELDS_SIZE + 4;
}

// The parcel around data of length bytes (already in its final form,
// compressed when the flags say so) that lies at p + frame_head, with room
// after it for pad and trailer: prefix, header and both CRCs are written
// around it and the whole is written out. data_crc, when given, is the
// CRC-32 of the data alone, joined to the header's instead of reading the
// data again.
error_stack_t *frame_parcel(transact_send_t *send, uint32_t channel, uint64_t transaction,
                            uint16_t flags, unsigned char *p, uint64_t length,
                            const uint32_t *data_crc = nullptr) {
  sg_reset(send->crc);
  bool covered = send->trailer_crc[channel];
  if (!covered) flags |= PARCEL_FLAG_NO_CRC;

  uint32_t block = frame_block(send);
  uint32_t prefix = parcel_prefix_length(block);
  uint32_t pad = parcel_pad_length(prefix, length, block);
  uint64_t total = parcel_total_length(prefix, length, block);
  RS_ASSERT(total % block == 0, "transact_send.send_parcel: Length.");
  RS_ASSERT(pad < block, "transact_send.send_parcel: Padding.");

  send->parcel_counter++;
  rs_random_fill_words(send->random, p, prefix);
  parcel_header_t header = {send->parcel_counter, static_cast<uint32_t>(transaction),
                            static_cast<uint16_t>(channel), flags,
                            static_cast<uint32_t>(length)};
  unsigned char *fields = p + prefix;
  parcel_header_encode(&header, fields);
  sg_block(send->crc, p, prefix + PARCEL_FIELDS_SIZE);
  unsigned char *header_crc = fields + PARCEL_FIELDS_SIZE;
  sg_retrieve(send->crc, header_crc);
  sg_block(send->crc, header_crc, 4);

  unsigned char *body = header_crc + 4;
  rs_random_fill_words(send->random, body + length, pad);
  if (covered && data_crc != nullptr) {
    // The trailer's CRC runs on from the header's over the header CRC's
    // own bytes.
    uint32_t running = rs_crc32(en_load_be32(header_crc), header_crc, 4);
    running = static_cast<uint32_t>(crc32_combine(running, *data_crc, static_cast<z_off_t>(length)));
    running = rs_crc32(running, body + length, pad);
    en_store_be32(body + length + pad, running);
  } else {
    if (covered) sg_block(send->crc, body, length + pad);
    sg_retrieve(send->crc, body + length + pad);
  }

  const unsigned char *out = p;
  if (send->encryption) {
    unsigned char *e = grow(send->encrypt_buffer, total);
    uint64_t produced = 0;
    encrypt_block(send->encryption, p, total, e, total, &produced);
    RS_ASSERT(produced == total, "transact_send.send_parcel: Encrypted data wrong size.");
    out = e;
  }

  if (cs_write(send->connection, out, static_cast<int64_t>(total))) return nullptr;
  error_stack_t *error = es_add_or_new(cs_write_error(send->connection), ES_CODE_COMMUNICATION,
                                       "Error writing parcel to client server.");
  es_set_code(error, ES_CODE_COMMUNICATION);
  return error;
}

// The parcel around data that is already in its final form (compressed
// when the flags say so), copied into the parcel buffer.
error_stack_t *emit_parcel(transact_send_t *send, uint32_t channel, uint64_t transaction,
                           uint16_t flags, const void *data, uint64_t length) {
  // A receiver refuses longer data; failing here keeps the numbering intact.
  if (length > PARCEL_MAX_LENGTH)
    return es_new(ES_CODE_COMMUNICATION, "Parcel has length that is too big (sanity check).");
  const uint32_t block = frame_block(send);
  const uint64_t head = frame_head(send);
  unsigned char *p =
      grow(send->parcel_buffer, parcel_total_length(parcel_prefix_length(block), length, block));
  if (length) memcpy(p + head, data, length);
  return frame_parcel(send, channel, transaction, flags, p, length);
}

}  // namespace

error_stack_t *send_parcel(transact_send_t *send, uint32_t channel, uint64_t transaction,
                           uint16_t flags, const void *data, uint64_t length) {
  p_transact_send(send);
  if (!check_channel(channel))
    return es_new(ES_CODE_COMMUNICATION, "Parcel has bad channel number.");
  if (flags & PARCEL_FLAG_EOT) {
    if (flags & PARCEL_FLAG_EOC) RS_FAIL("transact_send.send_parcel: EOT+EOC.");
    if (length > 0) RS_FAIL("transact.send_parcel: EOT and (blk_len>0).");
  } else if (send->compressors[channel]) {
    compress_block(send, send->compressors[channel], &data, &length);
    flags |= PARCEL_FLAG_COMPRESSED;
  }
  return emit_parcel(send, channel, transaction, flags, data, length);
}

void transact_send_set_workers(transact_send_t *send, uint32_t workers) {
  p_transact_send(send);
  if (send->pool != nullptr && workers == send->workers) return;
  pool_stop(send);
  send->workers = workers;
}

namespace {

// The pool's pieces of the data set up for one call; helpers start on
// them at once.
void pool_set_up(transact_send_t *send, uint32_t algorithm, const unsigned char *bytes,
                 uint64_t length, uint64_t max_block, uint64_t count, bool crc) {
  transact_send_pool_t *p = send->pool;
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->algorithm = algorithm;
    p->data = bytes;
    p->length = length;
    p->block = max_block;
    p->count = count;
    p->next = p->written = p->head = 0;
    p->settled = false;
    p->done.assign(static_cast<size_t>(count), 0);
    p->crc = crc;
    p->room_before = frame_head(send);
    p->room_after = frame_block(send) + 4;
    const uint64_t size = p->room_before + max_block + PARCEL_COMPRESS_OVERHEAD + p->room_after;
    for (auto &slot : p->slots)
      if (slot.size() < size) slot.resize(static_cast<size_t>(size));
  }
  p->work_ready.notify_all();
}

// Writes the pool's pieces from its head to end in order, compressing on
// this thread too while one is not done. At the end of the pieces no
// helper touches the data afterwards; short of it the rest stays prepared
// (the helpers go on) unless a write failed.
error_stack_t *pool_emit(transact_send_t *send, compress_t *own, uint32_t channel,
                         uint64_t transaction, uint16_t last_flags, uint64_t end) {
  transact_send_pool_t *p = send->pool;
  error_stack_t *e = nullptr;
  for (uint64_t i = p->head; i < end && e == nullptr; i++) {
    std::unique_lock<std::mutex> lock(p->mutex);
    if (i > p->written) {
      p->written = i;  // the slots of earlier pieces are free again
      // Woken only for work: idle helpers woken for nothing cost a system
      // call and a switch per piece.
      if (p->can_take()) p->work_ready.notify_all();
    }
    while (p->done[i] == 0) {
      if (p->can_take()) p->compress_taken(lock, own);  // in order, up to i
      else p->done_changed.wait(lock);
    }
    unsigned char *slot = p->slots[i % p->window].data();
    const size_t made = p->produced[i % p->window];
    const uint32_t made_crc = p->block_crc[i % p->window];
    const bool has_crc = p->has_crc[i % p->window] != 0;
    const uint64_t head = p->room_before;
    lock.unlock();
    const uint16_t flags = (i + 1 == end ? last_flags : 0) | PARCEL_FLAG_COMPRESSED;
    // Built around the block where it lies, unless the frame changed since
    // the slots were laid out (encryption turned on after a prepare).
    e = made <= PARCEL_MAX_LENGTH && head == frame_head(send)
            ? frame_parcel(send, channel, transaction, flags, slot, made,
                           has_crc ? &made_crc : nullptr)
            : emit_parcel(send, channel, transaction, flags, slot + head, made);
  }
  std::unique_lock<std::mutex> lock(p->mutex);
  if (e == nullptr && end < p->count) {
    // The slots of the pieces written are free for the helpers again.
    p->head = p->written = end;
    p->prepared = true;
    if (p->can_take()) p->work_ready.notify_all();
    return nullptr;
  }
  // The helpers let go of the caller's data before it goes.
  p->count = 0;
  p->done_changed.wait(lock, [&] { return p->busy == 0; });
  p->data = nullptr;
  return e;
}

// The prepared pieces forgotten; no helper reads their data afterwards.
void pool_drop_prepared(transact_send_t *send) {
  transact_send_pool_t *p = send->pool;
  if (p == nullptr || !p->prepared) return;
  std::unique_lock<std::mutex> lock(p->mutex);
  p->prepared = false;
  p->count = 0;
  p->done_changed.wait(lock, [&] { return p->busy == 0; });
  p->data = nullptr;
}

}  // namespace

error_stack_t *transact_send_chunks(transact_send_t *send, uint32_t channel, uint64_t transaction,
                                    const void *data, uint64_t length, uint64_t max_block,
                                    uint16_t last_flags) {
  p_transact_send(send);
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  if (max_block == 0) max_block = 1;
  const uint64_t count = (length + max_block - 1) / max_block;
  compress_t *own = check_channel(channel) ? send->compressors[channel] : nullptr;
  // Parcels made here one by one leave the helpers' prepared pieces alone
  // (they have slots, compressors and data of their own; numbering and
  // writing stay on this thread), so a short write between two calls of a
  // prepared run keeps it.
  if (own == nullptr || send->workers == 0 || count < 2 || (last_flags & PARCEL_FLAG_EOT)) {
    for (uint64_t offset = 0; offset < length;) {
      const uint64_t n = length - offset < max_block ? length - offset : max_block;
      const uint16_t flags = offset + n == length ? last_flags : 0;
      error_stack_t *e = send_parcel(send, channel, transaction, flags, bytes + offset, n);
      if (e != nullptr) return e;
      offset += n;
    }
    return nullptr;
  }
  pool_drop_prepared(send);
  if (send->pool == nullptr) pool_start(send);
  pool_set_up(send, own->algorithm, bytes, length, max_block, count, send->trailer_crc[channel]);
  return pool_emit(send, own, channel, transaction, last_flags, count);
}

void transact_send_prepare(transact_send_t *send, uint32_t channel, const void *data,
                           uint64_t length, uint64_t max_block) {
  p_transact_send(send);
  if (max_block == 0) max_block = 1;
  const uint64_t count = (length + max_block - 1) / max_block;
  compress_t *own = check_channel(channel) ? send->compressors[channel] : nullptr;
  transact_send_pool_t *p = send->pool;
  if (p != nullptr && p->prepared && own != nullptr && count >= 1) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    std::lock_guard<std::mutex> lock(p->mutex);
    if (!p->settled && p->prepared_channel == channel && p->algorithm == own->algorithm &&
        p->block == max_block && p->data != nullptr && p->head < p->count) {
      // Bytes the run holds from its head on, starting at a piece: prepared
      // already.
      const unsigned char *from = p->data + p->head * max_block, *to = p->data + p->length;
      if (bytes >= from && bytes < to && uint64_t(bytes - from) % max_block == 0 &&
          length <= uint64_t(to - bytes))
        return;
      // The bytes right after a run of whole pieces: its pieces go on.
      if (bytes == to && p->length % max_block == 0) {
        p->count += count;
        p->length += length;
        p->done.resize(static_cast<size_t>(p->count), 0);
        if (p->can_take()) p->work_ready.notify_all();
        return;
      }
    }
  }
  pool_drop_prepared(send);
  if (own == nullptr || send->workers == 0 || count < 2) return;
  if (send->pool == nullptr) pool_start(send);
  pool_set_up(send, own->algorithm, static_cast<const unsigned char *>(data), length, max_block,
              count, send->trailer_crc[channel]);
  std::lock_guard<std::mutex> lock(send->pool->mutex);
  send->pool->prepared = true;
  send->pool->prepared_channel = channel;
}

void transact_send_settle(transact_send_t *send) {
  p_transact_send(send);
  transact_send_pool_t *p = send->pool;
  if (p == nullptr || !p->prepared) return;
  compress_t *own = send->compressors[p->prepared_channel];
  if (own == nullptr || own->algorithm != p->algorithm) {
    pool_drop_prepared(send);
    return;
  }
  // What the helpers may take is taken here too; past the window nothing
  // is taken before the call writes.
  std::unique_lock<std::mutex> lock(p->mutex);
  while (p->can_take()) p->compress_taken(lock, own);
  p->done_changed.wait(lock, [&] { return p->busy == 0; });
  p->settled = true;
}

error_stack_t *transact_send_chunks_prepared(transact_send_t *send, uint32_t channel,
                                             uint64_t transaction, const void *data,
                                             uint64_t length, uint64_t max_block,
                                             uint16_t last_flags) {
  p_transact_send(send);
  transact_send_pool_t *p = send->pool;
  if (max_block == 0) max_block = 1;
  compress_t *own = check_channel(channel) ? send->compressors[channel] : nullptr;
  bool usable = false;
  uint64_t end = 0;
  if (p != nullptr && p->prepared && own != nullptr && !(last_flags & PARCEL_FLAG_EOT)) {
    std::lock_guard<std::mutex> lock(p->mutex);
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    const uint64_t left = p->head < p->count ? p->length - p->head * max_block : 0;
    usable = p->prepared_channel == channel && p->algorithm == own->algorithm &&
             p->block == max_block && p->count > 0 && left > 0 && length > 0;
    if (usable && p->head == 0 && length == p->length) {
      // The same bytes: pieces not compressed yet come from here.
      p->prepared = false;
      p->data = bytes;
      end = p->count;
    } else if (usable && !p->settled && bytes == p->data + p->head * max_block &&
               (length == left || (length < left && length % max_block == 0))) {
      // The front of the run where it lies; the rest stays prepared.
      p->prepared = false;
      end = p->head + (length + max_block - 1) / max_block;
    } else {
      usable = false;
    }
  }
  if (!usable)
    return transact_send_chunks(send, channel, transaction, data, length, max_block, last_flags);
  return pool_emit(send, own, channel, transaction, last_flags, end);
}
