// Send side of a transaction (see transact_send.h).
#include "lib_quillon_c/net/transact_send.h"

#include <cstring>

#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/crypt/encrypt.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_random.h"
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

// Compresses the data into the compression buffer; the block replaces the
// data. A stored block is the codec's own fallback, so a capacity of
// length + 32 always suffices.
void compress_block(transact_send_t *send, compress_t *compressor, const void **data,
                    uint64_t *length) {
  static const unsigned char kNothing[1] = {0};
  uint64_t capacity = *length + PARCEL_COMPRESS_OVERHEAD;
  unsigned char *out = grow(send->compress_buffer, capacity);
  size_t produced = 0;
  error_stack_t *error = compress_transform(compressor, PARCEL_COMPRESS_HEADER_VERSION,
                                            *length ? *data : kNothing, *length, out, capacity,
                                            &produced);
  if (error) {
    RS_FAIL("transact_send.compress_block: Should never fail.");
    es_free(error);
  }
  *data = out;
  *length = produced;
}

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

error_stack_t *send_parcel(transact_send_t *send, uint32_t channel, uint64_t transaction,
                           uint16_t flags, const void *data, uint64_t length) {
  p_transact_send(send);
  if (!check_channel(channel))
    return es_new(ES_CODE_COMMUNICATION, "Parcel has bad channel number.");
  sg_reset(send->crc);

  if (flags & PARCEL_FLAG_EOT) {
    if (flags & PARCEL_FLAG_EOC) RS_FAIL("transact_send.send_parcel: EOT+EOC.");
    if (length > 0) RS_FAIL("transact.send_parcel: EOT and (blk_len>0).");
  } else if (send->compressors[channel]) {
    compress_block(send, send->compressors[channel], &data, &length);
    flags |= PARCEL_FLAG_COMPRESSED;
  }
  bool covered = send->trailer_crc[channel];
  if (!covered) flags |= PARCEL_FLAG_NO_CRC;

  // A receiver refuses longer data; failing here keeps the numbering intact.
  if (length > PARCEL_MAX_LENGTH)
    return es_new(ES_CODE_COMMUNICATION, "Parcel has length that is too big (sanity check).");

  uint32_t block = send->encryption
                       ? static_cast<uint32_t>(encrypt_block_length(send->encryption))
                       : static_cast<uint32_t>(PARCEL_DEFAULT_BLOCK);
  uint32_t prefix = parcel_prefix_length(block);
  uint32_t pad = parcel_pad_length(prefix, length, block);
  uint64_t total = parcel_total_length(prefix, length, block);
  RS_ASSERT(total % block == 0, "transact_send.send_parcel: Length.");
  RS_ASSERT(pad < block, "transact_send.send_parcel: Padding.");

  unsigned char *p = grow(send->parcel_buffer, total);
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
  if (length) memcpy(body, data, length);
  rs_random_fill_words(send->random, body + length, pad);
  if (covered) sg_block(send->crc, body, length + pad);
  sg_retrieve(send->crc, body + length + pad);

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
