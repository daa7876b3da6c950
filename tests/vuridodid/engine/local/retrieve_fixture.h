// The store world with a retrieve queue of two real workers on its
// Vuridodid, a retrieve stream opened in its own transaction, and a
// stored blocklet's body spoilt in its cluster.
#pragma once

#include <string>
#include <vector>

#include "vuridodid/engine/local/store_parsed_fixture.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/local/bp_retrieve_queue.h"
#include "vuridodid/lib/engine/local/bp_retrieve_reader.h"
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

// The opaque session must really be a bp_transaction_t, because the cast is unchecked.
// retrieve_world puts this function in its reader source, which is how a cluster view is obtained
// from a session.
inline bp_cluster_view_t *retrieve_view_of(void *session) {
  return bp_transaction_get_cluster_view(static_cast<bp_transaction_t *>(session));
}

class retrieve_world {
 public:
  explicit retrieve_world(const std::vector<store_setting> &settings = {}) : w(settings) {
    // Must come before the queue is created from these settings. It runs after store_world has
    // applied the caller's list, so a thread count passed in there is replaced by 2.
    bp_settings_set(w.w.settings, BP_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, 2);
    bp_retrieve_reader_fill(&reader, &source);
    EXPECT_EQ(store_text(bp_retrieve_queue_create(&reader, w.w.settings, nullptr, &w.v->retrieve_queue)), "");
  }
  // Runs before the members are destroyed, so the queue goes while the reader, its source and the
  // store still exist. Clearing the pointer keeps a dangling queue out of v when store_world later
  // destroys it.
  ~retrieve_world() {
    bp_retrieve_queue_destroy(w.v->retrieve_queue);
    w.v->retrieve_queue = nullptr;
  }
  retrieve_world(const retrieve_world &) = delete;
  retrieve_world &operator=(const retrieve_world &) = delete;

  // Byte i is n * 37 + i + 1 modulo 256, so n = 2 gives 75, 76, 77 and so on. Two numbers give
  // different tags unless they differ by a multiple of 256.
  std::vector<uint8_t> tag(uint32_t n) {
    std::vector<uint8_t> t(bp_blob_tree_tag_width(w.v->blob_tree), 0);
    for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<uint8_t>(n * 37 + i + 1);
    return t;
  }

  store_world w;
  // Reads w.v while the members are being initialised, so it has to stay declared after w, whose
  // constructor sets v.
  bp_retrieve_reader_source_t source{w.v, retrieve_view_of};
  bp_retrieve_reader_t reader{};
};

// A stream over the tag in its own transaction.
class open_stream {
 public:
  // A failed create is kept in error instead of being asserted, so a test can expect the failure.
  // The session member is built first and supplies the transaction and log used here.
  open_stream(store_world *world, const std::vector<uint8_t> &t, uint32_t mode) : session(world) {
    error = store_text(bp_retrieve_stream_create(session.t, session.log, t.data(), t.size(), mode, &s));
  }
  // The stream is destroyed here, before the session member ends the transaction it was opened in.
  ~open_stream() {
    if (s != nullptr) bp_retrieve_stream_destroy(s);
  }
  open_stream(const open_stream &) = delete;
  open_stream &operator=(const open_stream &) = delete;
  // The whole BLOB read sequentially in the given piece sizes, in turn.
  std::string read_all(const std::vector<uint64_t> &pieces, std::vector<uint8_t> *out) {
    out->clear();
    // The piece list must not be empty, as its size is the divisor. With pieces {3, 5} the
    // requests are 3, 5, 3, 5 until the stream reports its end; a stream already at its end gives
    // an empty result.
    for (size_t i = 0; !bp_retrieve_stream_at_end(s); i++) {
      const uint64_t want = pieces[i % pieces.size()];
      // The filler makes bytes that were counted but not written show up as 0xEE in the result.
      std::vector<uint8_t> buffer(want, 0xEE);
      uint64_t n = 0;
      const std::string e = store_text(bp_retrieve_stream_read(s, session.log, buffer.data(), want, &n));
      if (!e.empty()) return e;
      // A short read is accepted, but a count of 0 before the end could loop forever, and one
      // above the request would copy past the buffer. A piece size of 0 therefore never passes.
      if (n == 0 || n > want) return "bad count " + std::to_string(n);
      out->insert(out->end(), buffer.begin(), buffer.begin() + n);
    }
    return "";
  }
  store_session session;
  bp_retrieve_stream_t *s = nullptr;
  std::string error;
};

// The first data blocklet of the BLOB at or past 100000 bytes (or its
// first metadata blocklet), with one byte of its stored body (compressed
// or not) flipped.
struct spoilt_t {
  uint64_t offset = 0, length = 0;
  uint32_t cluster = 0;
  bp_blocklet_hash_t hash{};
};

inline spoilt_t spoil_blocklet(store_world *w, const std::vector<uint8_t> &t, bool metadata) {
  spoilt_t out;
  bp_blob_t *b = nullptr;
  bool unavailable = false;
  EXPECT_EQ(store_text(bp_blob_tree_open_blob(w->v->blob_tree, t.data(), BP_BLOB_LOCK_READ, false, 0, w->log(),
                                              &unavailable, &b)),
            "");
  if (b == nullptr) return out;
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(b);
  for (uint64_t i = 0; i < bp_blob_get_blocklet_count(b); i++) {
    EXPECT_EQ(store_text(bp_blob_get_blocklet(b, i, w->log(), entry)), "");
    const bool meta = bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_METADATA);
    // Only the start offset counts: a data blocklet at 98304 with length 8192 covers byte 100000
    // yet is passed over. Metadata is exempt from the offset test, but not from the pattern and
    // length tests.
    if (meta != metadata || (!meta && bp_blob_blocklet_get_offset(entry) < 100000) ||
        bp_blob_blocklet_has_flag(entry, BP_BLOB_BLOCKLET_PATTERN) || bp_blob_blocklet_get_data_length(entry) < 64)
      continue;
    out.offset = bp_blob_blocklet_get_offset(entry);
    out.length = bp_blob_blocklet_get_data_length(entry);
    out.cluster = bp_blob_blocklet_get_cluster(entry);
    // The hash is copied into the result because the entry and the BLOB are released before the
    // cluster is searched for it.
    uint8_t bytes[16];
    bp_blob_blocklet_get_hash(entry, bytes, 16);
    bp_blocklet_hash_init(&out.hash, bytes, 16);
    break;
  }
  bp_blob_blocklet_destroy(entry);
  bp_blob_destroy(b);
  EXPECT_GT(out.length, 0u);
  bp_cluster_t *c = nullptr;
  EXPECT_EQ(store_text(bp_cluster_cache_check_out(w->v->cluster_cache, w->log(), out.cluster, BP_CLUSTER_CACHE_BODY,
                                                  &c)),
            "");
  if (c == nullptr) return out;
  const int64_t k = bp_cluster_find_blocklet(c, &out.hash);
  EXPECT_GE(k, 0);
  if (k >= 0) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
    // XOR with a nonzero value is sure to change the byte, and spoiling the same blocklet a second
    // time would restore it. The edit goes straight into the body buffer, which is why the
    // check-out asks for the body.
    bp_cluster_body_get_buffer(bp_cluster_get_body(c))[info.offset + 4 + 17] ^= 0x5A;
  }
  EXPECT_EQ(store_text(bp_cluster_cache_check_in(w->v->cluster_cache, w->log(), c)), "");
  return out;
}

// The cluster entry's flags for the hash.
inline uint32_t cluster_flags(store_world *w, uint32_t cluster, const bp_blocklet_hash_t &h) {
  bp_cluster_t *c = nullptr;
  EXPECT_EQ(store_text(bp_cluster_cache_check_out(w->v->cluster_cache, w->log(), cluster, 0, &c)), "");
  if (c == nullptr) return 0;
  const int64_t k = bp_cluster_find_blocklet(c, &h);
  // Zeroed so that a hash the cluster does not hold yields flags 0, the same answer as an entry
  // with no flags set.
  bp_cluster_blocklet_info_t info{};
  if (k >= 0) bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
  EXPECT_EQ(store_text(bp_cluster_cache_check_in(w->v->cluster_cache, w->log(), c)), "");
  return info.flags;
}
