// bp_bnp_retrieve: a BNP3 sender's blocklet information buffer.
#include "vuridodid/lib/proto/bp_bnp_retrieve.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"

bp_bnp_retrieve_t *bp_bnp_retrieve_create(uint64_t reserved_room, uint64_t buffer_size,
                                          const bp_settings_t *settings, log_t *log) {
  bp_bnp_retrieve_t *r = new bp_bnp_retrieve_t();
  r->magic1 = BP_BNP_RETRIEVE_MAGIC1;
  r->reserved_room = reserved_room;
  r->buffer_size = buffer_size;
  r->uncompressed = 1;
  r->settings = settings;
  r->log = log;
  r->magic2 = BP_BNP_RETRIEVE_MAGIC2;
  return r;
}

void bp_bnp_retrieve_check(const bp_bnp_retrieve_t *r) {
  RS_ASSERT(r != nullptr, "Object is NULL.");
  RS_ASSERT(r->magic1 == BP_BNP_RETRIEVE_MAGIC1, "Mag1.");
  RS_ASSERT(r->magic2 == BP_BNP_RETRIEVE_MAGIC2, "Mag2.");
}

void bp_bnp_retrieve_destroy(bp_bnp_retrieve_t *r) {
  if (r == nullptr) return;
  bp_bnp_retrieve_check(r);
  r->magic1 = BP_BNP_RETRIEVE_MAGIC1_DEAD;
  r->magic2 = BP_BNP_RETRIEVE_MAGIC2_DEAD;
  delete r;
}

error_stack_t *bp_bnp_retrieve_open(bp_bnp_retrieve_t *r, bp_session_handle_t *, bool uncompressed,
                                    const uint8_t *, log_t *) {
  bp_bnp_retrieve_check(r);
  r->uncompressed = uncompressed ? 1 : 0;
  r->window_base = 0;
  r->info.clear();
  error_stack_t *e = es_new(ES_CODE_NOT_SUPPORTED, "Internal reference #5B0E33A1.");
  es_add(e, "Reading a stored BLOB's blocklets needs the local engine.");
  es_add(e, "This operation is not supported.");
  return e;
}

bool bp_bnp_retrieve_has_reader(const bp_bnp_retrieve_t *) { return false; }

void bp_bnp_retrieve_get_window(const bp_bnp_retrieve_t *r, uint64_t *base, uint64_t *count) {
  *base = r->window_base;
  *count = r->info.size();
}

error_stack_t *bp_bnp_retrieve_parse(bp_bnp_retrieve_t *r, bp_blob_parser_t *parser,
                                     const uint8_t *buffer, uint64_t new_length,
                                     uint64_t carried_length, bool final, uint64_t *tail,
                                     uint64_t *count) {
  bp_bnp_retrieve_check(r);
  *tail = 0;
  *count = 0;
  static const uint8_t none = 0;
  error_stack_t *e = bp_blob_parser_parse(parser, buffer != nullptr ? buffer : &none,
                                          carried_length, new_length, final);
  if (e != nullptr) return e;
  r->window_base = 0;
  r->info.clear();
  bp_parsed_blocklet_t b;
  while (bp_blob_parser_next_blocklet(parser, &b)) r->info.push_back(b);
  *count = r->info.size();
  *tail = carried_length + new_length - bp_blob_parser_consumed(parser);
  return nullptr;
}

const bp_parsed_blocklet_t *bp_bnp_retrieve_blocklet(const bp_bnp_retrieve_t *r, uint64_t number) {
  RS_ASSERT(number >= r->window_base && number - r->window_base < r->info.size(),
            "Blocklet is not within the current blocklet information buffer.");
  return &r->info[number - r->window_base];
}

const uint8_t *bp_bnp_retrieve_data(const bp_bnp_retrieve_t *r, uint64_t n) {
  return bp_bnp_retrieve_blocklet(r, n)->data;
}
uint64_t bp_bnp_retrieve_length(const bp_bnp_retrieve_t *r, uint64_t n) {
  return bp_bnp_retrieve_blocklet(r, n)->length;
}
uint64_t bp_bnp_retrieve_input_length(const bp_bnp_retrieve_t *r, uint64_t n) {
  return bp_bnp_retrieve_blocklet(r, n)->input_length;
}
uint64_t bp_bnp_retrieve_stored_length(const bp_bnp_retrieve_t *r, uint64_t n) {
  return bp_bnp_retrieve_blocklet(r, n)->compressed_length;
}
uint32_t bp_bnp_retrieve_flags(const bp_bnp_retrieve_t *r, uint64_t n) {
  return bp_bnp_retrieve_blocklet(r, n)->flags;
}
uint64_t bp_bnp_retrieve_data_length(const bp_bnp_retrieve_t *r, uint64_t n) {
  const bp_parsed_blocklet_t *b = bp_bnp_retrieve_blocklet(r, n);
  if (!r->uncompressed && (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0) return b->compressed_length;
  return b->length;
}
const uint8_t *bp_bnp_retrieve_hash(const bp_bnp_retrieve_t *r, uint64_t n) {
  return bp_blocklet_hash_bytes(&bp_bnp_retrieve_blocklet(r, n)->hash);
}

uint64_t bp_bnp_retrieve_write_record(const bp_bnp_retrieve_t *r, uint64_t n, bool v2,
                                      uint8_t *buffer, uint64_t size) {
  const bp_parsed_blocklet_t *b = bp_bnp_retrieve_blocklet(r, n);
  return v2 ? bp_parsed_blocklet_serialise_v2(b, buffer, size)
            : bp_parsed_blocklet_serialise_v1(b, buffer, size);
}
