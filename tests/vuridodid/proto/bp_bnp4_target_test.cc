// The BNP4 target against scripted sources and the source against
// scripted targets: every menu result code, cancels, silent peers, tag
// requests, and random bytes on every channel. Each ends with an error for
// that exchange (no half-stored BLOB, no hang, no assertion) and a later
// store works.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/array.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_request.h"
#include "vuridodid/lib/proto/bp_bnp4_client.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_request.h"
#include "vuridodid/lib/proto/bp_bnp4_server.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_request.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/seam/seam_backends.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> md5(const void *data, size_t n) {
  std::vector<uint8_t> out(16);
  signature_t *sg = sg_create(SF_MD5);
  sg_compute(sg, data, n, out.data());
  sg_destroy(sg);
  return out;
}

// A blocklet of the bytes (which it points at).
bp_parsed_blocklet_t blocklet_of(const std::vector<uint8_t> &bytes) {
  bp_parsed_blocklet_t b;
  std::vector<uint8_t> h = md5(bytes.data(), bytes.size());
  bp_parsed_blocklet_set(&b, bytes.data(), bytes.size(), 0, bytes.size(), bytes.size(), 0, 0, 0,
                         h.data(), 16);
  return b;
}

class Bnp4Target : public ::testing::TestWithParam<seam_backend_t> {
 protected:
  void SetUp() override {
    bp_bnp4_wait_us = 300 * 1000;
    init(1);
  }
  void TearDown() override {
    close();
    bp_bnp4_wait_us = 90LL * 1000 * 1000;
  }
  // A fresh store under BLOBTag tag_kind and setting 157 update, opened
  // through ops, its handle counting into stats.
  void init(int tag_kind, int update = 1, const bp_local_store_ops_t *ops = nullptr) {
    close();
    root = dir.file("store-" + std::to_string(stores++));
    SEAM_OK(seam_create(GetParam(), root, [&](bp_settings_t *s) {
      bp_settings_set(s, BP_SETTING_BLOB_TAG, tag_kind);
      bp_settings_set(s, BP_SETTING_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS, update);
    }));
    if (ops == nullptr) ops = GetParam().ops;
    ASSERT_EQ(bp_handle_open_local(ops, GetParam().context, root.c_str(), 0, &handle), nullptr);
    bp_statistics_create(&stats);
    bp_handle_set_statistics(handle, stats);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
  }
  void close() {
    if (session != nullptr) es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
    if (stats != nullptr) bp_statistics_destroy(stats);
    session = nullptr;
    handle = nullptr;
    stats = nullptr;
  }
  // The target in a thread of its own; observed (when given) gets the
  // transaction's observation of that name once the run ends.
  void serve(ProtoPair &pair, const char *observed = nullptr, std::string *value = nullptr) {
    cs_set_read_timeout(pair.client_cs, 5000);  // a test that goes wrong fails, never hangs
    pair.serve([this, observed, value](transact_t *tr) {
      EXPECT_EQ(tr_wait_channel_end(tr, 0), nullptr);
      char name[32] = {};
      tr_channel_take(tr, 0, name, sizeof name - 1);
      int result = bp_bnp4_server_run(session, tr, log.log());
      if (observed != nullptr) {
        observation_t o;
        rs_observe_get(tr_observe(tr), observed, 0, &o);
        *value = o.value;
      }
      return result;
    });
  }
  // The scripted source's opening: 402 (asking for the version), the name,
  // the answer, 401.
  void open(transact_t *tr, uint16_t asked = 4) {
    ASSERT_EQ(bp_bnp4_write_client_request(tr, BP_BNP4_SETUP_CHANNEL, 0, asked), nullptr);
    ASSERT_EQ(tr_write_str_eoc_nothrow(tr, 0, BP_BNP4_TRANSACTION), nullptr);
    uint16_t version = 0;
    ASSERT_EQ(bp_bnp4_read_server_answer(tr, 0, &version), nullptr);
    EXPECT_EQ(version, asked);
    ASSERT_EQ(tr_reset_channel(tr, 0), nullptr);
    uint32_t pending = 0, count = 0, header = 0;
    ASSERT_EQ(bp_bnp4_read_server_configuration(tr, 5000000, &pending, &count, &header), nullptr);
    EXPECT_EQ(count, 1024u);
  }
  void send_menu(transact_t *tr, const std::vector<bp_parsed_blocklet_t> &blocklets, uint64_t length,
                 const std::vector<uint8_t> &tag, bool finish = true) {
    array_t *a = array_new(sizeof(bp_parsed_blocklet_t));
    for (const auto &b : blocklets) array_append(a, &b);
    bp_blob_tag_t *t = tag.empty() ? nullptr : bp_blob_tag_create(tag.data(), tag.size());
    bp_bnp4_menu_request_t *m = bp_bnp4_menu_request_new(true, false, true, false, finish, false,
                                                         false, a, 0, t, length);
    uint64_t data = 0;
    EXPECT_EQ(bp_bnp4_menu_request_write(m, 4, tr, BP_BNP4_MENU_CHANNEL, nullptr, &data), nullptr);
    bp_bnp4_menu_request_destroy(m);
  }
  // The source's ending: EOT both ways (the server may have ended first).
  static void end(transact_t *tr) {
    proto_catch([&] {
      if (!tr->eot_sent) tr_send_eot(tr);
      tr_receive_until_eot(tr);
      tr_end(tr);
      return 0;
    });
  }
  // A store whose files a test spoilt may fail the walk: none then.
  size_t blob_count() {
    size_t n = 0;
    auto count = [](void *arg, const bp_local_blob_info_t *) {
      ++*static_cast<size_t *>(arg);
      return true;
    };
    es_free(handle->ops->admin->iterate(handle->store, count, &n));
    return n;
  }
  // Stores data through the session's store stream; its tag.
  std::vector<uint8_t> put(const std::vector<uint8_t> &data) {
    const bp_local_stream_ops_t *ops = handle->ops->streams;
    void *stream = nullptr;
    std::vector<uint8_t> tag(bp_session_handle_get_tag_width(session));
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    error_stack_t *e = seam_store_create(handle->ops, session->session, 1, &stream);
    if (e == nullptr) e = ops->store_write(stream, data.data(), data.size());
    if (e == nullptr) e = ops->store_finish(stream, tag.data(), &stats);
    if (stream != nullptr) ops->store_destroy(stream);
    SEAM_OK(e);
    return tag;
  }
  // A good store through the real source, read back.
  void store_works() {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    serve(pair);
    std::vector<uint8_t> data = random_bytes(300000, 99);
    bp_bnp4_client_t *c = nullptr;
    ASSERT_EQ(bp_bnp4_client_open(pair.client, bp_handle_get_settings(handle), 0, 1, false, false, 0,
                                  0, nullptr, 1u << 20, &c), nullptr);
    EXPECT_EQ(bp_bnp4_client_store(c, data.data(), data.size(), false, true), nullptr);
    std::vector<uint8_t> tag(bp_bnp4_client_tag_width(c));
    bp_bnp4_client_get_tag(c, tag.data());
    bp_bnp4_client_destroy(c);
    EXPECT_EQ(pair.join(), 0);
    bool found = false;
    EXPECT_EQ(bp_test_read_blob(session, tag, &found), data);
  }

  bp_scratch_dir dir;
  std::string root;  // the store's folder under dir
  int stores = 0;
  bp_captured_log log;
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
  bp_statistics_t *stats = nullptr;
};

// The simple store, except that a store by tag finds every BLOB it holds
// corrupt (its copy here lost blocklets).
error_stack_t *corrupt_add_references(void *, const uint8_t *, uint32_t, uint32_t, bool,
                                      bp_operation_statistics_t *) {
  error_stack_t *e = es_new(ES_CODE_CORRUPTION, "Internal reference #87DD6CA0.");
  es_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

// The back end's table but for its references by tag.
const bp_local_store_ops_t *corrupt_copies(const bp_local_store_ops_t *base) {
  static std::map<const bp_local_store_ops_t *, std::pair<bp_local_stream_ops_t, bp_local_store_ops_t>> tables;
  auto it = tables.find(base);
  if (it == tables.end()) {
    it = tables.emplace(base, std::make_pair(*base->streams, *base)).first;
    it->second.first.add_references = corrupt_add_references;
    it->second.second.streams = &it->second.first;
  }
  return &it->second.second;
}

// Each way a menu can fail, with the text its reply carries.
TEST_P(Bnp4Target, EveryResultCodeReachesTheSource) {
  enum how_t { kErrorReply, kOtherLength, kBadData, kBadBlock, kBlobLength, kTag, kTag0, kStoreData, kStoreHash, kFinalise };
  struct case_t {
    const char *name;
    how_t how;
    const char *text;
    bool cancel_answered;  // false: 10021, which ends the exchange at once
  };
  const case_t cases[] = {
      {"unservable entry", kErrorReply, "Unable to retrieve blocklet.", true},
      {"other blocklet", kOtherLength, "Protocol error.", true},
      {"data not matching", kBadData, "Blocklet hash or CRC does not match contents.", false},
      // A sound compressed block of other bytes: opened and hashed, though
      // the source did not call its copy corrupt.
      {"block not matching", kBadBlock, "Blocklet hash or CRC does not match contents.", false},
      {"blob length", kBlobLength, "Unexpected BLOB length.", true},
      {"tag", kTag, "Unexpected BLOB tag.", true},
      {"tag of the bytes", kTag0, "Unexpected BLOB tag.", true},
      {"store data", kStoreData, "Unable to store data.", true},
      {"store hash", kStoreHash, "Unable to store hash.", true},
      {"finalise", kFinalise, "Unable to finalise BLOB.", true},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    // Stores that fail are made in the simple store's files.
    const bool spoils = c.how == kStoreData || c.how == kStoreHash || c.how == kFinalise;
    if (spoils && GetParam().ops != &vd_store_ops) continue;
    init(c.how == kTag0 ? 0 : 1);
    std::vector<uint8_t> one = random_bytes(5000, 1), two = random_bytes(7000, 2);
    if (c.how == kBadBlock) two.assign(7000, 'x');  // compressible
    std::vector<bp_parsed_blocklet_t> menu = {blocklet_of(one), blocklet_of(two)};
    std::vector<uint8_t> fill(4096, 9);
    if (c.how == kStoreHash) {
      bp_parsed_blocklet_t p = blocklet_of(fill);
      p.flags |= BP_PARSED_BLOCKLET_PATTERN;
      p.pattern = 0x09090909;
      p.data = nullptr;
      menu.insert(menu.begin(), p);  // matched at once, stored first
    }
    // The tag the target will work out: the hash of the blocklet hashes.
    signature_t *sg = sg_create(SF_MD5);
    for (const auto &b : menu) sg_block(sg, b.hash.bytes, 16);
    std::vector<uint8_t> tag(sg_answer(sg), sg_answer(sg) + 16);
    sg_destroy(sg);
    uint64_t length = one.size() + two.size() + (c.how == kStoreHash ? fill.size() : 0);
    if (c.how == kTag) tag[3] ^= 1;
    if (c.how == kTag0) tag = md5("other", 5);
    if (c.how == kBlobLength) length++;
    // Broken places in the store: a file where its folder should be.
    auto spoil = [&](const char *sub) {
      std::string path = root + "/" + sub;
      ASSERT_EQ(std::system(("rm -rf '" + path + "' && touch '" + path + "'").c_str()), 0);
    };
    if (c.how == kStoreData || c.how == kStoreHash) spoil("packs");
    if (c.how == kFinalise) spoil("blobs");

    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    serve(pair);
    transact_t *tr = pair.client;
    open(tr);
    send_menu(tr, menu, length, tag);
    {
      bp_bnp4_blocklet_request_t request;
      bp_bnp4_blocklet_request_init(&request);
      ASSERT_EQ(bp_bnp4_blocklet_request_read(tr, BP_BNP4_BLOCKLET_CHANNEL, nullptr, &request, 0), nullptr);
      EXPECT_EQ(array_count(request.blocklets), 2u);
      bp_bnp4_blocklet_request_release(&request);
      for (size_t i = 0; i < 2; i++) {
        bp_parsed_blocklet_t b = menu[i + (c.how == kStoreHash ? 1 : 0)];
        std::vector<uint8_t> copy(b.data, b.data + b.length);
        bp_bnp4_blocklet_reply_t reply;
        error_stack_t *error = nullptr;
        if (i == 1 && c.how == kErrorReply) error = es_new(5, "Not here.");
        if (i == 1 && c.how == kOtherLength) b.length = b.input_length = b.unfiltered_length = 6999;
        if (i == 1 && c.how == kBadData) copy[10] ^= 1;
        b.data = copy.data();
        std::vector<uint8_t> work(b.length + 4), block(b.length + 64), bad(b.length + 64);
        if (i == 1 && c.how == kBadBlock) {
          compress_t *z = compress_new(COMPRESS_GZIP, 2);
          ASSERT_EQ(bp_parsed_blocklet_compress(&b, z, 2, work.data(), work.size(), block.data(), block.size(), nullptr), nullptr);
          compress_free(z);
          ASSERT_TRUE(b.flags & BP_PARSED_BLOCKLET_COMPRESSED);
          bp_parsed_blocklet_t corrupt;
          bp_parsed_blocklet_corrupt_compressed_copy(&b, &corrupt, bad.data(), bad.size());
          b = corrupt;
        }
        bp_bnp4_blocklet_reply_init(&reply, false, false, &b, error);
        EXPECT_EQ(bp_bnp4_blocklet_reply_write(&reply, 4, tr, BP_BNP4_BLOCKLET_CHANNEL, nullptr, nullptr), nullptr);
        bp_bnp4_blocklet_reply_clear(&reply);
      }
      ASSERT_EQ(tr_flush_channel(tr, BP_BNP4_BLOCKLET_CHANNEL), nullptr);
    }
    bp_bnp4_menu_reply_t *reply = bp_bnp4_menu_reply_create();
    ASSERT_EQ(bp_bnp4_menu_reply_read(reply, tr, BP_BNP4_MENU_CHANNEL, nullptr, 0), nullptr) << log.text();
    ASSERT_NE(reply->error, nullptr);
    EXPECT_NE(proto_messages(reply->error).find(c.text), std::string::npos) << proto_messages(reply->error);
    EXPECT_EQ(reply->tag, nullptr);
    // A source cancels, except after 10021, which ends the exchange at once.
    EXPECT_EQ(es_get_code(reply->error) == ES_CODE_VD_NETWORK, !c.cancel_answered);
    bp_bnp4_menu_reply_destroy(reply);
    if (c.cancel_answered) {
      error_stack_t *e = bp_bnp4_send_cancel(tr, nullptr);
      EXPECT_EQ(e, nullptr) << proto_messages(e);
      es_free(e);
    }
    end(tr);
    EXPECT_EQ(pair.join(), 2);
    EXPECT_EQ(blob_count(), 0u);
  }
  init(1);
  store_works();
}

TEST_P(Bnp4Target, SequenceRefusalsAndSilentSource) {
  std::vector<uint8_t> one = random_bytes(3000, 3);
  // A store menu without the open flag; then a source that says nothing.
  for (int silent = 0; silent < 2; silent++) {
    SCOPED_TRACE(silent);
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    serve(pair);
    open(pair.client);
    auto started = std::chrono::steady_clock::now();
    if (silent == 0) {
      array_t *a = array_new(sizeof(bp_parsed_blocklet_t));
      bp_parsed_blocklet_t b = blocklet_of(one);
      array_append(a, &b);
      bp_bnp4_menu_request_t *m = bp_bnp4_menu_request_new(true, false, false, false, true, false,
                                                           false, a, 0, nullptr, one.size());
      uint64_t data = 0;
      ASSERT_EQ(bp_bnp4_menu_request_write(m, 4, pair.client, BP_BNP4_MENU_CHANNEL, nullptr, &data), nullptr);
      bp_bnp4_menu_request_destroy(m);
      bp_bnp4_menu_reply_t *reply = bp_bnp4_menu_reply_create();
      ASSERT_EQ(bp_bnp4_menu_reply_read(reply, pair.client, BP_BNP4_MENU_CHANNEL, nullptr, 0), nullptr);
      ASSERT_NE(reply->error, nullptr);
      EXPECT_NE(proto_messages(reply->error).find("Only idle server streams may be opened."), std::string::npos);
      bp_bnp4_menu_reply_destroy(reply);
      // No cancel: the source ends the transaction instead.
      end(pair.client);
    }
    // The silent source is left as it is: the target gives up on its own.
    EXPECT_EQ(pair.join(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  EXPECT_TRUE(log.has("Timeout waiting for")) << log.text();
  EXPECT_EQ(blob_count(), 0u);
  store_works();
}

TEST_P(Bnp4Target, CloseMidStoreLeavesNothing) {
  ProtoPair pair;
  ASSERT_TRUE(pair.ok());
  serve(pair);
  std::vector<uint8_t> data = random_bytes(3u << 20, 4);
  bp_bnp4_client_t *c = nullptr;
  ASSERT_EQ(bp_bnp4_client_open(pair.client, bp_handle_get_settings(handle), 0, 1, false, false, 0, 0,
                                nullptr, 1u << 20, &c), nullptr);
  ASSERT_EQ(bp_bnp4_client_store(c, data.data(), data.size(), false, false), nullptr);
  uint64_t menus = 0, replies = 0, bytes = 0;
  uint32_t codec = 0;
  bp_bnp4_client_counters(c, &menus, &replies, &bytes, &codec);
  EXPECT_GT(menus, 0u);
  EXPECT_EQ(bp_bnp4_client_close(c), nullptr);
  EXPECT_TRUE(bp_bnp4_client_is_closed(c));
  bp_bnp4_client_destroy(c);
  EXPECT_EQ(pair.join(), 0);
  EXPECT_TRUE(log.has("BNP server cancelled."));
  EXPECT_EQ(blob_count(), 0u);
  store_works();
}

// Tag requests, each on an exchange of its own: held (with and without
// references, by a version-3 target, with setting 157 = 0, corrupt here),
// absent, and the empty BLOB, which is stored here only under the hash of
// no input. A BLOB that needs no menus ends the exchange; for any other the
// source cancels. Each request is counted and observed; a completed one is
// logged with its peer and its bytes count as received.
TEST_P(Bnp4Target, TagRequests) {
  enum which_t { kHeld, kAbsent, kEmpty, kEmptyOther };
  struct case_t {
    const char *name;
    which_t which;
    uint32_t references;  // asked for
    uint16_t version;     // asked by the source
    int update;           // setting 157
    bool corrupt_here;
    uint16_t type;
    uint32_t added;       // references the held BLOB gains
  };
  const case_t cases[] = {
      {"held, referenced", kHeld, 3, 4, 1, false, BP_BNP4_TAG_HELD_REFERENCED, 3},
      {"held", kHeld, 0, 4, 1, false, BP_BNP4_TAG_HELD_REFERENCED, 0},
      {"held, version-3 target", kHeld, 3, 3, 1, false, BP_BNP4_TAG_HELD, 3},
      {"held, setting 157 = 0", kHeld, 3, 4, 0, false, BP_BNP4_TAG_HELD_UNREFERENCED, 0},
      {"held, corrupt here", kHeld, 3, 4, 1, true, BP_BNP4_TAG_CORRUPT, 0},
      {"absent", kAbsent, 3, 4, 1, false, BP_BNP4_TAG_NOT_HELD, 0},
      {"empty", kEmpty, 0, 4, 1, false, BP_BNP4_TAG_HELD_REFERENCED, 0},
      {"empty under another tag", kEmptyOther, 0, 4, 1, false, BP_BNP4_TAG_NOT_HELD, 0},
  };
  std::vector<uint8_t> data = random_bytes(10000, 5);
  const std::vector<uint8_t> empty = md5("", 0);
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    init(1, c.update, c.corrupt_here ? corrupt_copies(GetParam().ops) : nullptr);
    const std::vector<uint8_t> held = put(data);
    std::vector<uint8_t> tag = c.which == kHeld || c.which == kAbsent ? held : empty;
    if (c.which == kAbsent) tag[0] ^= 1;
    if (c.which == kEmptyOther) tag[5] ^= 1;
    const uint64_t length = c.which == kHeld || c.which == kAbsent ? data.size() : 0;
    // Store by tag on the engine counts itself as a store (the simple store
    // does not); the target takes that back for a BLOB it does not hold.
    bp_statistics_set(stats, nullptr, BP_STAT_OP_STORE_BLOB_COUNT, 10);

    const size_t logged = log.text().size();
    std::string observed;
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    serve(pair, "Update Reference Counts on Target", &observed);
    open(pair.client, c.version);
    bp_bnp4_tag_request_t request;
    bp_bnp4_tag_request_init(&request);
    bp_blob_tag_t t;
    bp_blob_tag_init(&t, tag.data(), tag.size());
    bp_bnp4_tag_request_set(&request, false, c.references, &t, length);
    ASSERT_EQ(bp_bnp4_tag_request_write(&request, pair.client, BP_BNP4_TAG_CHANNEL), nullptr);
    ASSERT_EQ(tr_flush_channel(pair.client, BP_BNP4_TAG_CHANNEL), nullptr);
    bp_bnp4_tag_reply_t *reply = nullptr;
    ASSERT_EQ(bp_bnp4_tag_reply_read(&reply, pair.client, BP_BNP4_TAG_CHANNEL), nullptr);
    EXPECT_EQ(reply->type, c.type);
    bp_bnp4_tag_reply_destroy(reply);
    bp_blob_tag_finalise(&t);
    bp_blob_tag_finalise(&request.tag);
    const bool completed = c.type == BP_BNP4_TAG_HELD || c.type == BP_BNP4_TAG_HELD_REFERENCED ||
                           c.type == BP_BNP4_TAG_HELD_UNREFERENCED;
    if (!completed) {  // the source would send the BLOB by menus; it cancels instead
      error_stack_t *e = bp_bnp4_send_cancel(pair.client, nullptr);
      EXPECT_EQ(e, nullptr) << proto_messages(e);
      es_free(e);
    }
    end(pair.client);
    EXPECT_EQ(pair.join(), 0) << log.text();

    uint32_t refs = 0, v[4];
    uint64_t got = 0;
    ASSERT_EQ(bp_handle_query_blob(session, nullptr, held.data(), 16, &refs, &got, &v[0], &v[1],
                                   &v[2], &v[3]),
              nullptr);
    EXPECT_EQ(refs, 1 + c.added);
    error_stack_t *e = bp_handle_query_blob(session, nullptr, empty.data(), 16, &refs, &got, &v[0],
                                            &v[1], &v[2], &v[3]);
    EXPECT_EQ(e == nullptr, c.which == kEmpty) << proto_messages(e);
    es_free(e);

    EXPECT_EQ(observed, c.references != 0 ? "Yes" : "No");
    EXPECT_EQ(bp_statistics_get(stats, BP_STAT_TARGET_REPLICATE_COUNT), 1);
    EXPECT_EQ(bp_statistics_get(stats, BP_STAT_OP_STORE_BLOB_COUNT), c.which == kHeld ? 10 : 9);
    EXPECT_EQ(bp_statistics_get(stats, BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE),
              completed ? static_cast<int64_t>(length) : 0);
    std::string tag_hex;
    for (uint8_t b : tag) tag_hex += "0123456789ABCDEF"[b >> 4], tag_hex += "0123456789ABCDEF"[b & 15];
    const std::string line = std::string(c.references != 0 ? "Replicated matching" : "Replicated skip reference") +
                             " BLOB " + tag_hex + " from ";
    const std::string text = log.text().substr(logged);
    const size_t at = text.find(line);
    EXPECT_EQ(at != std::string::npos, completed) << text;
    if (at != std::string::npos) {  // the peer by its address, not a word for it
      EXPECT_EQ(text.compare(at + line.size(), 4, "127."), 0) << text;
    }
  }
  // The names the counters go by.
  EXPECT_EQ(bp_statistics_id_by_name("BP_STAT_TARGET_REPLICATE_COUNT"), BP_STAT_TARGET_REPLICATE_COUNT);
  EXPECT_EQ(bp_statistics_id_by_name("BP_STAT_OP_STORE_BLOB_COUNT"), BP_STAT_OP_STORE_BLOB_COUNT);
  EXPECT_EQ(bp_statistics_id_by_name("BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE"),
            BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE);
}

// Random bytes after a valid opening, on the target's channels, and as a
// target's answers to a real source.
TEST_P(Bnp4Target, RandomStreamsEndTheExchangeOnly) {
  bp_bnp4_wait_us = 200 * 1000;
  std::mt19937 rng(11);
  for (int round = 0; round < 16; round++) {
    SCOPED_TRACE(round);
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    serve(pair);
    open(pair.client);
    std::vector<uint8_t> junk = random_bytes(rng() % 3000, rng());
    uint32_t channel = 3 + rng() % 3;
    if (round % 3 == 0 && junk.size() >= 8) {  // a plausible head, a random body
      uint32_t command = std::vector<uint32_t>{101, 104, 203, 204, 1, 301}[rng() % 6];
      uint32_t body = static_cast<uint32_t>(junk.size() - 8);
      for (int i = 0; i < 4; i++) junk[i] = static_cast<uint8_t>(command >> (24 - 8 * i));
      for (int i = 0; i < 4; i++) junk[4 + i] = static_cast<uint8_t>(body >> (24 - 8 * i));
    }
    if (!junk.empty()) {
      ASSERT_EQ(tr_write_raw(pair.client, channel, junk.data(), junk.size()), nullptr);
    }
    ASSERT_EQ(tr_flush_channel(pair.client, channel), nullptr);
    end(pair.client);
    int result = pair.join();
    EXPECT_TRUE(result == 0 || result == 2) << result;
  }
  EXPECT_EQ(blob_count(), 0u);
  // The source against a target that answers its set-up, then noise.
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<uint8_t> noise = random_bytes(rng() % 2000, rng());
    uint32_t channel = 4 + rng() % 2;
    pair.serve([&](transact_t *tr) {
      EXPECT_EQ(tr_wait_channel_end(tr, 0), nullptr);
      tr_channel_take(tr, 0, nullptr, 64);
      uint32_t flags = 0;
      uint16_t version = 0;
      EXPECT_EQ(bp_bnp4_read_client_request(tr, BP_BNP4_SETUP_CHANNEL, &flags, &version), nullptr);
      EXPECT_EQ(bp_bnp4_send_version(tr, 4), nullptr);
      EXPECT_EQ(tr_reset_channel(tr, 0), nullptr);
      EXPECT_EQ(bp_bnp4_write_server_configuration(tr, BP_BNP4_SETUP_CHANNEL, 6, 1024, 2), nullptr);
      if (round % 4 != 3 && !noise.empty()) {
        EXPECT_EQ(tr_write_raw(tr, channel, noise.data(), noise.size()), nullptr);
      }
      EXPECT_EQ(tr_flush_channel(tr, channel), nullptr);  // round 3, 7, 11: a silent target
      return proto_catch([&] {
        tr_receive_until_eot(tr);
        tr_send_eot(tr);
        tr_end(tr);
        return 0;
      });
    });
    std::vector<uint8_t> data = random_bytes(200000, 12);
    bp_bnp4_client_t *c = nullptr;
    error_stack_t *e = bp_bnp4_client_open(pair.client, bp_handle_get_settings(handle), 0, 1, false,
                                           false, 0, 0, nullptr, 1u << 20, &c);
    ASSERT_EQ(e, nullptr) << proto_messages(e);
    auto started = std::chrono::steady_clock::now();
    e = bp_bnp4_client_store(c, data.data(), data.size(), false, true);
    EXPECT_NE(e, nullptr);
    es_free(e);
    EXPECT_TRUE(bp_bnp4_client_is_closed(c));
    bp_bnp4_client_destroy(c);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    pair.join();
  }
}

}  // namespace

namespace {

// The source answers every entry a target asks for: a hash not in the menu
// gets an error reply without data, and each request searches the menu
// from its start.
TEST_P(Bnp4Target, SourceAnswersEveryWantedEntry) {
  ProtoPair pair;
  ASSERT_TRUE(pair.ok());
  cs_set_read_timeout(pair.server_cs, 5000);
  std::vector<std::string> seen;  // per reply: "data N" or "error"
  pair.serve([&](transact_t *tr) {
    EXPECT_EQ(tr_wait_channel_end(tr, 0), nullptr);
    tr_channel_take(tr, 0, nullptr, 64);
    uint32_t flags = 0, command = 0, length = 0;
    uint16_t version = 0;
    EXPECT_EQ(bp_bnp4_read_client_request(tr, BP_BNP4_SETUP_CHANNEL, &flags, &version), nullptr);
    EXPECT_EQ(bp_bnp4_send_version(tr, 4), nullptr);
    EXPECT_EQ(tr_reset_channel(tr, 0), nullptr);
    EXPECT_EQ(bp_bnp4_write_server_configuration(tr, BP_BNP4_SETUP_CHANNEL, 6, 1024, 2), nullptr);
    EXPECT_EQ(bp_bnp4_read_command(tr, BP_BNP4_MENU_CHANNEL, &command, &length), nullptr);
    bp_bnp4_menu_request_t *menu = bp_bnp4_menu_request_create();
    EXPECT_EQ(bp_bnp4_menu_request_read(menu, command, tr, BP_BNP4_MENU_CHANNEL, nullptr, length, 0), nullptr);
    EXPECT_GE(array_count(menu->blocklets), 2u);
    auto entry = [&](uint64_t i) { return *static_cast<bp_parsed_blocklet_t *>(array_get(menu->blocklets, i)); };
    bp_parsed_blocklet_t bogus = entry(0);
    bogus.hash.bytes[0] ^= 1;
    std::vector<std::vector<bp_parsed_blocklet_t>> requests = {{entry(1), bogus}, {entry(0)}};
    std::vector<uint8_t> data(1 << 20);
    for (const auto &wanted : requests) {
      bp_bnp4_blocklet_request_t q;
      bp_bnp4_blocklet_request_init(&q);
      q.blocklets = array_new(sizeof(bp_parsed_blocklet_t));
      for (const auto &b : wanted) array_append(q.blocklets, &b);
      array_t *statuses = array_new(sizeof(bp_bnp4_reply_status_t));
      bp_bnp4_reply_status_t needed = {BP_BNP4_NEEDED, 0};
      for (size_t i = 0; i < wanted.size(); i++) array_append(statuses, &needed);
      uint32_t sent = 0;
      EXPECT_EQ(bp_bnp4_blocklet_request_write(&q, 4, tr, BP_BNP4_BLOCKLET_CHANNEL, 0, statuses, nullptr, &sent), nullptr);
      EXPECT_EQ(tr_flush_channel(tr, BP_BNP4_BLOCKLET_CHANNEL), nullptr);
      array_free(statuses);
      array_free(q.blocklets);
      for (const auto &b : wanted) {
        bp_bnp4_blocklet_reply_t reply;
        bp_bnp4_blocklet_reply_init(&reply, false, false, &b, nullptr);
        reply.blocklet.data = data.data();
        EXPECT_EQ(bp_bnp4_blocklet_reply_receive(&reply, data.size(), tr, BP_BNP4_BLOCKLET_CHANNEL, nullptr, nullptr), nullptr);
        seen.push_back(reply.error != nullptr ? "error" : "data " + std::to_string(reply.blocklet.length));
        bp_bnp4_blocklet_reply_clear(&reply);
      }
    }
    // Done: a final reply with the source's own tag (it works the tag out).
    array_t *statuses = array_new(sizeof(bp_bnp4_reply_status_t));
    bp_bnp4_reply_status_t matched = {BP_BNP4_MATCHED, 1};
    for (uint64_t i = 0; i < array_count(menu->blocklets); i++) array_append(statuses, &matched);
    bp_bnp4_menu_reply_t *r = bp_bnp4_menu_reply_new(true, nullptr, 0, array_count(menu->blocklets), statuses,
                                                     bp_blob_tag_copy(menu->tag), nullptr);
    EXPECT_EQ(bp_bnp4_menu_reply_write(r, tr, BP_BNP4_MENU_CHANNEL, nullptr), nullptr);
    bp_bnp4_menu_reply_destroy(r);
    bp_bnp4_menu_request_destroy(menu);
    return proto_catch([&] {
      tr_receive_until_eot(tr);
      tr_send_eot(tr);
      tr_end(tr);
      return 0;
    });
  });
  std::vector<uint8_t> data = random_bytes(200000, 13);
  bp_bnp4_client_t *c = nullptr;
  ASSERT_EQ(bp_bnp4_client_open(pair.client, bp_handle_get_settings(handle), 0, 1, true, false, 0, 0,
                                nullptr, 1u << 20, &c), nullptr);
  error_stack_t *e = bp_bnp4_client_store(c, data.data(), data.size(), false, true);
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  es_free(e);
  bp_bnp4_client_destroy(c);
  EXPECT_EQ(pair.join(), 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].rfind("data ", 0), 0u);
  EXPECT_EQ(seen[1], "error");
  EXPECT_EQ(seen[2].rfind("data ", 0), 0u);  // found again from the menu's start
}

INSTANTIATE_TEST_SUITE_P(Backends, Bnp4Target, ::testing::ValuesIn(seam_backends()), seam_backend_name);

}  // namespace
