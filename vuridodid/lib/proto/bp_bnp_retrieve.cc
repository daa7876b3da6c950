// bp_bnp_retrieve: a BNP3 sender's blocklet information buffer.
#include "vuridodid/lib/proto/bp_bnp_retrieve.h"

#include <algorithm>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/rs_compress_set.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"

namespace {

// Every codec but the target's is decoded, so that blocks stored with the
// target's codec cross as they are stored; uncompressed, or without a
// codec, every block is decoded.
uint64_t decoded_codecs(const bp_settings_t *settings, bool uncompressed) {
  // One bit stands for each codec, and a set bit asks for decoding. For codec 3 with uncompressed
  // false, just bit 3 is taken out, so blocks of codec 3 arrive as stored. Null settings count as
  // codec 0 and leave the set full.
  const uint64_t all = ~uint64_t{0};
  const int64_t codec = settings != nullptr ? bp_settings_get(settings, BP_SETTING_COMPRESSION_FUNCTION) : 0;
  if (uncompressed || codec <= 0 || codec > 10 || codec == 5 || codec == 8) return all;
  return rs_compress_set_remove(all, static_cast<uint32_t>(codec));
}

// A blocklet as listed: its data, if read again, is not yet known to come
// compressed.
void as_listed(bp_parsed_blocklet_t *b) {
  // A flag left from an earlier read would make bp_bnp_retrieve_data_length answer with an old
  // stored length.
  b->flags &= ~uint32_t{BP_PARSED_BLOCKLET_COMPRESSED};
  b->compressed_length = 0;
}

}  // namespace

bp_bnp_retrieve_t *bp_bnp_retrieve_create(uint64_t reserved_room, uint64_t buffer_size,
                                          const bp_settings_t *settings, log_t *log) {
  // The parentheses zero the fields not set below, among them the window, the count and the cache.
  // The data buffer waits for the first open, so a sender that only parses never allocates it.
  bp_bnp_retrieve_t *r = new bp_bnp_retrieve_t();
  r->magic1 = BP_BNP_RETRIEVE_MAGIC1;
  r->reserved_room = reserved_room;
  r->buffer_size = buffer_size;
  r->uncompressed = 1;
  r->ops = nullptr;
  r->reader = nullptr;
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
  // The owner must call bp_bnp_retrieve_close first; destroying does not close the reader for it.
  RS_ASSERT(r->reader == nullptr, "Unexpected retrieved parsed object.");
  r->magic1 = BP_BNP_RETRIEVE_MAGIC1_DEAD;
  r->magic2 = BP_BNP_RETRIEVE_MAGIC2_DEAD;
  delete r;
}

void bp_bnp_retrieve_close(bp_bnp_retrieve_t *r) {
  bp_bnp_retrieve_check(r);
  // The reader goes back through the table that opened it, so ops is cleared only afterwards. A
  // second close finds no reader and does nothing more.
  if (r->reader != nullptr) r->ops->blocklets_close(r->reader);
  r->reader = nullptr;
  r->ops = nullptr;
}

error_stack_t *bp_bnp_retrieve_open(bp_bnp_retrieve_t *r, const bp_stored_blob_source_t *source,
                                    bool uncompressed, const uint8_t *tag, log_t *log) {
  bp_bnp_retrieve_check(r);
  bp_bnp_retrieve_close(r);
  r->uncompressed = uncompressed ? 1 : 0;
  // An empty window at 0 makes the first bp_bnp_retrieve_load_info begin with blocklet 0.
  r->window_base = 0;
  r->count = 0;
  r->info.clear();
  bp_bnp_retrieve_clear_cache(r);
  const bp_stored_blob_ops_t *ops = source->ops;
  void *reader = nullptr;
  uint64_t count = 0, length = 0;
  error_stack_t *e = ops->blocklets_open(source->session, log, tag, ops->tag_width(source->session),
                                         decoded_codecs(r->settings, uncompressed), &reader, &count, &length);
  // The reader and its table are recorded only after success, so a failed open leaves no reader, a
  // count of 0 and an empty window.
  if (e != nullptr) return e;
  r->ops = ops;
  r->reader = reader;
  r->count = count;
  RS_ASSERT(r->buffer_size > r->reserved_room, "No data buffer for a stored BLOB.");
  // Kept for later opens, as buffer_size is fixed at creation.
  if (r->data == nullptr) r->data.reset(new uint8_t[static_cast<size_t>(r->buffer_size)]);
  return nullptr;
}

bool bp_bnp_retrieve_has_reader(const bp_bnp_retrieve_t *r) { return r->reader != nullptr; }

uint64_t bp_bnp_retrieve_get_count(const bp_bnp_retrieve_t *r) { return r->count; }

uint64_t bp_bnp_retrieve_get_reserved_room(const bp_bnp_retrieve_t *r) { return r->reserved_room; }

void bp_bnp_retrieve_clear_cache(bp_bnp_retrieve_t *r) {
  // The cache covers the numbers from cache_end - cache_count up to, but not including, cache_end.
  // With both at 0 no number falls inside.
  r->cache_end = 0;
  r->cache_count = 0;
}

error_stack_t *bp_bnp_retrieve_load_info(bp_bnp_retrieve_t *r, uint64_t n, uint64_t *loaded, log_t *) {
  bp_bnp_retrieve_check(r);
  RS_ASSERT(r->reader != nullptr, "Attempting to retrieve blocklet info before initialisation.");
  // The next window starts where the present one ends: base 0 with 100 records gives 100, and a
  // load of 50 then holds blocklets 100 to 149. The cache needs no clearing, because it ends no
  // later than the old window, which is where the new numbers begin.
  const uint64_t base = r->window_base + r->info.size();
  RS_ASSERT(base <= r->count, "Blocklet request out of bounds.");
  // Any n above 32 bits, not only UINT64_MAX, means all that are left. A smaller n that runs past
  // the end is an assertion.
  if (n > 0xFFFFFFFFu) n = r->count - base;
  RS_ASSERT(n <= r->count - base, "Blocklet request out of bounds.");
  r->window_base = base;
  r->info.resize(static_cast<size_t>(n));
  uint64_t listed = 0;
  error_stack_t *e = n > 0 ? r->ops->blocklets_list(r->reader, n, r->info.data(), &listed) : nullptr;
  if (e == nullptr && listed != n)
    e = es_new(ES_CODE_VD_INTERNAL, "The stored BLOB listed %llu of %llu blocklets from %llu.",
               static_cast<unsigned long long>(listed), static_cast<unsigned long long>(n),
               static_cast<unsigned long long>(base));
  // After an error the records are dropped, so the window never shows entries that were not
  // properly listed.
  if (e != nullptr) listed = 0;
  r->info.resize(static_cast<size_t>(listed));
  for (bp_parsed_blocklet_t &b : r->info) {
    // The listing brings no data; bp_bnp_retrieve_blob_blocklet_data fills the pointer in once the
    // blocklet is read.
    b.data = nullptr;
    if (r->uncompressed) b.flags &= ~uint32_t{BP_PARSED_BLOCKLET_COMPRESSED};
  }
  *loaded = r->info.size();
  return e;
}

error_stack_t *bp_bnp_retrieve_blob_blocklet_data(bp_bnp_retrieve_t *r, uint64_t a, uint64_t n,
                                                  const uint8_t *status, uint64_t left, uint64_t *got,
                                                  const uint8_t **data, uint64_t *total, log_t *log) {
  bp_bnp_retrieve_check(r);
  RS_ASSERT(left >= n, "retrieve_vector_length is less than blocklet count.");
  RS_ASSERT(r->reader != nullptr, "No retrieve parsed object.");
  *got = 0;
  *data = nullptr;
  *total = 0;
  uint8_t *area = r->data.get() + r->reserved_room;
  // With blocklets 10 to 39 cached, a = 35 and n = 10 give *got = 5, and the caller asks again
  // from 40. Status is not looked at here, so an entry must not become wanted after the read that
  // covered it.
  if (a < r->cache_end && a >= r->cache_end - r->cache_count) {
    *got = std::min(n, r->cache_end - a);
  } else {
    // The read below overwrites the buffer, so the old range must go first. If the read fails, the
    // cache stays empty and nothing half-read is served.
    bp_bnp_retrieve_clear_cache(r);
    const uint64_t room = r->buffer_size - r->reserved_room;
    r->numbers.clear();
    r->records.clear();
    uint64_t used = 0, k = 0;
    // Room for each wanted blocklet's plain bytes: the read tells which
    // come as a shorter stored block.
    for (; k < left; k++) {
      // Unwanted entries take no room but still count in k. With 250 bytes of room and entries of
      // 100 wanted, 80 unwanted and 200 wanted, the loop stops at k = 2 with one blocklet to read.
      const uint64_t size = status[k] != 0 ? bp_bnp_retrieve_length(r, a + k) : 0;
      // The subtraction cannot wrap, because used grows only by sizes that passed this test.
      if (size > room - used) break;
      if (status[k] == 0) continue;
      used += size;
      r->numbers.push_back(a + k);
      // The read works on copies, so the window's own records stay unchanged if it fails.
      r->records.push_back(*bp_bnp_retrieve_blocklet(r, a + k));
      as_listed(&r->records.back());
    }
    if (k == 0)
      return es_new(ES_CODE_VD_INTERNAL, "Blocklet %llu of %llu bytes does not fit the %llu-byte buffer.",
                    static_cast<unsigned long long>(a),
                    static_cast<unsigned long long>(bp_bnp_retrieve_data_length(r, a)),
                    static_cast<unsigned long long>(room));
    BP_LOG(log, 2, "[bp_bnp_retrieve_blob_blocklet_data()] Retrieving data.");
    void *job = nullptr;
    error_stack_t *e = r->ops->blocklets_start(r->reader, r->numbers.data(), r->records.data(), r->numbers.size(),
                                               area, room, &job);
    uint64_t count = 0;
    // A job handed back together with an error is still waited for, since it may be using the
    // buffer and the records. The error of the start takes precedence over that of the wait.
    error_stack_t *w = job != nullptr ? r->ops->blocklets_wait(r->reader, job, &count) : nullptr;
    if (e == nullptr) e = w;
    else es_free(w);
    if (e == nullptr && count != r->numbers.size())
      e = es_new(ES_CODE_VD_INTERNAL, "The store read %llu of %llu blocklets.", static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(r->numbers.size()));
    if (e != nullptr) return e;
    // The window takes what the read found: where each blocklet's data
    // lies, and whether it came as its stored block.
    for (size_t j = 0; j < r->numbers.size(); j++)
      r->info[static_cast<size_t>(r->numbers[j] - r->window_base)] = r->records[j];
    r->cache_end = a + k;
    r->cache_count = k;
    *got = std::min(n, k);
  }
  *data = bp_bnp_retrieve_data(r, a);
  // Sums what is served, so a blocklet that came as its stored block counts its stored length. The
  // whole run is counted, which is why the n entries from a must all be wanted.
  for (uint64_t i = 0; i < *got; i++) *total += bp_bnp_retrieve_data_length(r, a + i);
  return nullptr;
}

void bp_bnp_retrieve_get_window(const bp_bnp_retrieve_t *r, uint64_t *base, uint64_t *count) {
  *base = r->window_base;
  *count = r->info.size();
}

error_stack_t *bp_bnp_retrieve_parse(bp_bnp_retrieve_t *r, bp_blob_parser_t *parser,
                                     const uint8_t *buffer, uint64_t new_length,
                                     uint64_t carried_length, bool final, uint64_t *tail,
                                     uint64_t *count) {
  bp_bnp_retrieve_check(r);
  // Parsed blocklets and a stored BLOB share the one window, so the reader must be closed before a
  // parse.
  RS_ASSERT(r->reader == nullptr, "Retrieve parsed object should not have been initialised.");
  *tail = 0;
  *count = 0;
  // Gives the parser a real address when the sender has no buffer, as at an empty end.
  static const uint8_t none = 0;
  error_stack_t *e = bp_blob_parser_parse(parser, buffer != nullptr ? buffer : &none,
                                          carried_length, new_length, final);
  if (e != nullptr) return e;
  // Numbers restart at 0 with each block. A failed parse returns before this and leaves the
  // earlier window in place.
  r->window_base = 0;
  r->info.clear();
  bp_parsed_blocklet_t b;
  while (bp_blob_parser_next_blocklet(parser, &b)) r->info.push_back(b);
  *count = r->info.size();
  *tail = carried_length + new_length - bp_blob_parser_consumed(parser);
  return nullptr;
}

const bp_parsed_blocklet_t *bp_bnp_retrieve_blocklet(const bp_bnp_retrieve_t *r, uint64_t number) {
  // The lower bound is tested first, so the subtraction cannot wrap. The pointer returned leads
  // into the window's vector and ends with the next load, parse or open.
  RS_ASSERT(number >= r->window_base && number - r->window_base < r->info.size(),
            "Blocklet is not within the current blocklet information buffer.");
  return &r->info[number - r->window_base];
}

const uint8_t *bp_bnp_retrieve_data(const bp_bnp_retrieve_t *r, uint64_t n) {
  // Null for a stored blocklet that has been listed but not read.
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
  // A blocklet of 4096 bytes stored in 1500 gives 4096 while only listed and 1500 once read as its
  // stored block. Opened uncompressed, it gives 4096 throughout.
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
