// StoreBNP over loopback: the client half and its BNP3 sender against the
// server half and its receiver over each back end of the store seam. Stores read back
// byte-identical (also after the store is reopened) for every BLOB tag
// kind; a repeated store sends data only for the blind first menus; the
// store's forgetting switch forces resends that still read back; cancels,
// a silent server, and scripted hostile transfers (flipped bits, counts
// and lengths out of bounds, unexpected words, random and truncated
// scripts) end that transfer with an error and leave no BLOB.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/sig/signature.h"
#include "libfilter/bp_filter.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_store_parsed.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"
#include "vuridodid/lib/proto/bp_bnp.h"
#include "vuridodid/lib/proto/bp_bnp3.h"
#include "vuridodid/lib/proto/bp_bnp3_sender.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_replicate.h"
#include "vuridodid/lib/proto/bp_trans_store_bnp.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/seam/seam_backends.h"
#include "vuridodid/support/bp_test_util.h"
#include "support/needs.h"

namespace {

// Sets the two halves of a transfer against each other on a loopback pair, with the server half in
// pair->serve and the client half in the test. The plain tests send with store() and check with
// read_back(), which goes to the store through the session and not over the wire. The others
// replace one side: Script and OneBlocklet build raw messages for a hostile source, or a lambda
// plays a target that answers badly. A dropped connection cannot be used again, so such tests call
// fresh_pair before the next transfer. The forgetting switch and the setting override lie outside
// the fixture and have to be put back for later tests.
const bool kStarted = bp_test_start_library();

// The same size and seed give the same bytes, so a failure repeats and a test can send identical
// data twice. Each byte is the low 8 bits of one draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Runs on the back end given as the parameter. open_store makes the directory on its first call
// and later only opens it, so close_store followed by open_store is a restart that keeps the data.
// A new store needs dir to be empty again. The server half works on the same session that the
// checks use, so it must be joined before the session is closed or the store examined.
class StoreBnp : public ::testing::TestWithParam<seam_backend_t> {
 protected:
  void SetUp() override { ASSERT_TRUE(pair->ok()); }
  // Tests also call this in their middle to start over, so it has to cope with being run again.
  // The server half uses session, so it is joined before the store is closed, and the store is
  // closed before its directory is deleted. dir keeps its old name.
  void TearDown() override {
    pair->join();
    // The switch belongs to no store or fixture, so it would still be on in the next test.
    vd_store_forget_after_presence(0);
    close_store();
    if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
  }
  // A store whose BLOBTag is the given kind.
  void open_store(int64_t tag_kind) {
    // The settings are written only when the store is made, so tag_kind has no effect on a reopen.
    if (dir.empty()) {
      // mkdtemp writes the final name over the X characters, so this must be an array that can be
      // changed.
      char tmpl[] = "/tmp/bp-storebnp-XXXXXX";
      dir = mkdtemp(tmpl);
      SEAM_OK(seam_create(backend(), dir, [this, tag_kind](bp_settings_t *s) {
        bp_settings_set(s, BP_SETTING_BLOB_TAG, tag_kind);
        bp_settings_set(s, BP_SETTING_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS, update_references);
      }));
    }
    ASSERT_EQ(bp_handle_open_local(backend().ops, backend().context, dir.c_str(), 0, &handle), nullptr);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
  }
  // The session goes before the handle it was created from. Both pointers are cleared so that a
  // later call, such as the one in TearDown, does not destroy the session twice.
  void close_store() {
    if (session != nullptr) es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
    session = nullptr;
    handle = nullptr;
  }
  // The lambda reads session while it runs, so session and pair have to stay as they are until the
  // join. The protocol is the one the session is said to have chosen; OtherProtocolIsRefused
  // passes a different one.
  void serve(uint32_t protocol = BP_BNP_VERSION_BNP3) {
    // As the service does, a result of 2 drops the connection.
    client_server_t *cs = pair->server_cs;
    pair->serve([this, protocol, cs](transact_t *tr) {
      int r = bp_trans_store_bnp_handler(tr, nullptr, session, false, protocol, nullptr);
      // Shutting the socket down wakes a client that is blocked on it, which would otherwise wait
      // for an answer that does not come.
      if (r == 2) shutdown(proto_descriptor(cs), SHUT_RDWR);
      return r;
    });
  }
  uint32_t width() { return static_cast<uint32_t>(bp_session_handle_get_tag_width(session)); }
  // Stores data in writes of `chunk` bytes; the sender's counts come back.
  error_stack_t *store(const std::vector<uint8_t> &data, size_t chunk, std::vector<uint8_t> *tag,
                       bp_bnp3_sender_counts_t *counts = nullptr, size_t cancel_after = SIZE_MAX) {
    // Serves exactly one transfer. Each return below joins it first, so callers can look at the
    // server's result and at the store at once.
    serve();
    bp_trans_stream_client_t client = {pair->client, nullptr, bp_handle_get_settings(handle), 0};
    bp_bnp_store_transaction_t *t = nullptr;
    error_stack_t *e = bp_trans_store_bnp_open(BP_BNP_VERSION_BNP3, &client, 0, false, false, filter_mode,
                                               nullptr, nullptr, &t);
    if (e != nullptr) {
      pair->join();
      return e;
    }
    // finish writes the tag through a bare pointer, so the vector needs its full width beforehand.
    tag->assign(width(), 0);
    // Empty data skips the loop and goes straight from open to finish. The last write takes what
    // is left: (3 << 20) + 13 bytes in pieces of 65536 are 48 full writes and one of 13.
    for (size_t at = 0; e == nullptr && at < data.size(); at += chunk) {
      // Tested before each write. With 2 MiB of data and both chunk and cancel_after at 1 MiB, the
      // piece at 0 is sent and the loop stops at 1 MiB.
      if (at >= cancel_after) break;
      e = bp_trans_store_bnp_write(t, data.data() + at, std::min(chunk, data.size() - at));
    }
    if (counts != nullptr) *counts = t->transfer->sender->counts;
    // SIZE_MAX stands for no cancel. Otherwise the transfer is closed without a finish, which is
    // how a client gives up.
    if (e == nullptr && cancel_after != SIZE_MAX) e = bp_trans_store_bnp_close(t);
    else if (e == nullptr) e = bp_trans_store_bnp_finish(t, tag->data());
    // Read after finish, so that what finish still sends is counted, and before destroy, which
    // ends the sender that holds the counts.
    if (counts != nullptr) *counts = t->transfer->sender->counts;
    bp_trans_store_bnp_destroy(t);
    pair->join();
    return e;
  }
  // Reads the BLOB through the open session in one call. The caller owns *error and must free it.
  // If the stream cannot be created, the result is empty, so callers check the error as well as
  // the bytes.
  std::vector<uint8_t> read_back(const std::vector<uint8_t> &tag, error_stack_t **error) {
    bp_handle_retrieve_stream_t *r = nullptr;
    std::vector<uint8_t> out;
    *error = bp_handle_retrieve_stream_create(session, nullptr, tag.data(), width(), 0, false, nullptr, &r);
    if (*error != nullptr) return out;
    out.resize(bp_handle_retrieve_stream_get_length(r));
    uint64_t count = 0;
    // An empty BLOB has no bytes to ask for, so the read is skipped and *error stays null from the
    // create.
    if (!out.empty()) *error = bp_handle_retrieve_stream_read(r, nullptr, out.data(), out.size(), &count);
    es_free(bp_handle_retrieve_stream_destroy(r, nullptr));
    return out;
  }
  // Asks the back end for its list, without the protocol, so it needs an open handle. It shows
  // whether a failed transfer left something behind.
  size_t blob_count() { return seam_list(handle->ops, handle->store).size(); }
  // Compares the address of the operations table. Tests use it to skip what relies on the simple
  // store's switches and files.
  bool simple() const { return backend().ops == &vd_store_ops; }
  // The test's back end, or another one a test switches to.
  const seam_backend_t &backend() const { return other != nullptr ? *other : GetParam(); }
  // Not owned. Change it only between stores, because open_store picks its operations through
  // backend() and the open handle belongs to the earlier choice.
  const seam_backend_t *other = nullptr;
  // A fresh store of the back end on the next open_store.
  void new_store() {
    TearDown();
    // TearDown has deleted the directory but kept its name. Only an empty dir makes open_store
    // create another store.
    dir.clear();
    fresh_pair();
  }
  // A new loopback pair for the next transfer (after a dropped connection).
  void fresh_pair() {
    // The server half of the old pair must have ended before its connections are destroyed by the
    // reset.
    pair->join();
    pair.reset(new ProtoPair());
    ASSERT_TRUE(pair->ok());
  }

  // Empty until open_store has made a store.
  std::string dir;
  int64_t update_references = 1;  // setting 157 of the next store made
  uint8_t filter_mode = 1;  // the client's parser
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
  // A pointer so that fresh_pair can replace it, and filled here so that SetUp already has a pair
  // to check.
  std::unique_ptr<ProtoPair> pair{new ProtoPair()};
};

// The client's half of a scripted exchange: its writes, its end of
// transaction, then whatever the target answers.  A target that drops the
// connection early (result 2) can make any of them raise, which ends it.
void send_then_drain(transact_t *tr, const std::function<void()> &writes) {
  proto_catch([&] {
    writes();
    // Gives the turn to the target. Reading to its end of transaction afterwards keeps the client
    // there until the answer is complete.
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    return 0;
  });
}

// An independent MD5 from Python's hashlib. The text keeps the newline that print adds, so the
// caller compares with "\n" appended.
std::string md5_hex(const std::vector<uint8_t> &data) {
  return parse_run_python("import hashlib,sys\nprint(hashlib.md5(sys.stdin.buffer.read()).hexdigest())\n",
                          std::string(data.begin(), data.end()));
}

// Sizes, write sizes and tag kinds: every store reads back byte for byte,
// also after the store is reopened; BLOBTag 0 is the MD5 of the bytes.
TEST_P(StoreBnp, RoundTripsReadBack) {
  struct Case {
    int64_t tag_kind;
    size_t size;
    size_t chunk;
  };
  // Covers empty and one-byte BLOBs, writes of one byte, sizes just past 4096 bytes, 2 MiB and 3
  // MiB, and a single write with a chunk far larger than the data (70001 bytes against 8 MiB).
  std::vector<Case> cases = {{1, 0, 1},           {1, 1, 1},
                             {1, 4097, 1},        {1, (3 << 20) + 13, 65536},
                             {0, 0, 1},           {0, 70001, 8 << 20},
                             {0, (2 << 20) + 1, 1 << 20}, {2, 1, 1},
                             {2, 300007, 4096}};
  // The block size (20 MiB) and its neighbours, and a few hundred MiB:
  // opt-in, they take minutes on the simple store.
  if (getenv("ORVIK_BNP3_BIG") != nullptr) {
    for (size_t size : {(20u << 20) - 1, 20u << 20, (20u << 20) + 1}) cases.push_back({1, size, 8 << 20});
    // 20971521 bytes in writes of 3 are 6990507 writes, so the block boundary falls inside one of
    // them.
    cases.push_back({0, (20u << 20) + 1, 3});
    cases.push_back({1, 300u << 20, 1 << 20});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE("tag " + std::to_string(c.tag_kind) + " size " + std::to_string(c.size) + " chunk " +
                 std::to_string(c.chunk));
    // The tag kind is fixed when a store is made, so each case needs a new directory. It also
    // keeps a case from finding blocklets of the one before.
    TearDown();
    dir.clear();
    fresh_pair();
    open_store(c.tag_kind);
    std::vector<uint8_t> data = random_bytes(c.size, static_cast<uint32_t>(c.size + c.tag_kind));
    std::vector<uint8_t> tag;
    error_stack_t *e = store(data, c.chunk, &tag);
    ASSERT_EQ(e, nullptr) << proto_messages(e);
    // The first pass reads in the session that stored the BLOB, the second after a reopen, so data
    // that had not reached the disk would be missed there.
    for (int restart = 0; restart < 2; restart++) {
      std::vector<uint8_t> got = read_back(tag, &e);
      ASSERT_EQ(e, nullptr) << proto_messages(e);
      EXPECT_TRUE(got == data);
      close_store();
      open_store(c.tag_kind);
    }
    if (c.tag_kind == 0 && parse_have_python()) {
      EXPECT_EQ(parse_hex(tag.data(), tag.size()) + "\n", md5_hex(data));
    }
  }
}

// A repeated store sends data only for the blind first menus; with a
// tenth changed, the data outside first menus stays near that tenth.
TEST_P(StoreBnp, RepeatedStoresSendLittleData) {
  open_store(1);
  std::vector<uint8_t> data = random_bytes(6 << 20, 7);
  std::vector<uint8_t> tag, again;
  bp_bnp3_sender_counts_t first{}, second{}, changed{};
  ASSERT_EQ(store(data, 1 << 20, &tag, &first), nullptr);
  // The store is new and holds nothing, so all the bytes have to travel.
  EXPECT_GE(first.data_bytes, data.size());
  ASSERT_EQ(store(data, 1 << 20, &again, &second), nullptr);
  EXPECT_EQ(tag, again);
  // The first menus are sent before the target has said what it holds, so their data goes out even
  // on a repeat. This bounds how many blocklets that can be.
  EXPECT_LE(second.first_menu_blocklets, 128u);
  // The min keeps the unsigned subtraction from wrapping. For 6 MiB, 6291456 bytes, at most 62914
  // may travel outside the first menus.
  EXPECT_LE(second.data_bytes - std::min(second.data_bytes, second.first_menu_data), data.size() / 100);
  // A tenth of the bytes changed in a few runs.
  std::vector<uint8_t> edited = data;
  std::mt19937 rng(3);
  // A tenth of 6291456 is 629145, so each of the 4 runs is 157286 bytes long.
  const size_t runs = 4, run = data.size() / 10 / runs;
  for (size_t i = 0; i < runs; i++) {
    // Centres the runs at 1/8, 3/8, 5/8 and 7/8 of the data. The first starts at 786432 - 78643 =
    // 707789.
    size_t at = (i * 2 + 1) * data.size() / (2 * runs) - run / 2;
    // The mask lies between 1 and 255 and is never 0, so every byte in a run really changes.
    for (size_t j = 0; j < run; j++) edited[at + j] ^= static_cast<uint8_t>(1 + rng() % 255);
  }
  ASSERT_EQ(store(edited, 1 << 20, &again, &changed), nullptr);
  uint64_t outside = changed.data_bytes - std::min(changed.data_bytes, changed.first_menu_data);
  uint64_t max = bp_settings_get(bp_handle_get_settings(handle), BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  // Beside the changed bytes, each run may cut into a blocklet at both of its ends, and those are
  // sent whole. That allows two maximum lengths for each of the 4 runs.
  EXPECT_LE(outside, data.size() / 10 + runs * 2 * max);
  error_stack_t *e = nullptr;
  EXPECT_TRUE(read_back(again, &e) == edited);
  es_free(e);
}

// A GNU tar archive through the client's filter stage: its headers reach
// the store as metadata blocklets, reads put them back, and the same
// archive again sends little beyond the blind first menus.
TEST_P(StoreBnp, TarArchivesReadBackWithTheirHeaders) {
  const std::string tar = bp_test_tar_of("/usr/share", "common-licenses doc/gcc-12-base bash-completion");
  if (tar.size() < (1u << 20)) GTEST_SKIP() << "no tar archive of /usr/share";
  // What the library's start does, once per process (a test per back end).
  static error_stack_t *const filters = bp_filter_library_initialise();
  ASSERT_EQ(filters, nullptr);
  const std::vector<uint8_t> data(tar.begin(), tar.end());
  open_store(1);
  for (uint8_t mode : {uint8_t{3}, uint8_t{4}}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    filter_mode = mode;
    // Counted before this mode stores, so the difference shows whether the mode made a new BLOB.
    const size_t blobs = blob_count();
    std::vector<uint8_t> tag, again;
    bp_bnp3_sender_counts_t first{}, second{};
    ASSERT_EQ(store(data, 300000, &tag, &first), nullptr);
    error_stack_t *e = nullptr;
    const std::vector<uint8_t> back = read_back(tag, &e);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(e, nullptr) << (e != nullptr ? es_text(e, 1) : "");
    // Only the simple store is listed in this detail. At least one entry must carry metadata, or
    // the round trip would also pass with the filter stage doing nothing.
    if (simple()) {
      std::vector<vd_store_blob_t> all;
      es_free(vd_store_list(dir.c_str(), &all));
      size_t filtered = 0;
      for (const auto &b : all) filtered += b.meta.empty() ? 0 : 1;
      EXPECT_GE(filtered, 1u);
    }
    es_free(e);
    // Written in pieces of 1 MiB against 300000 bytes the first time. The equal tag shows that the
    // cuts do not depend on the sizes of the writes.
    ASSERT_EQ(store(data, 1 << 20, &again, &second), nullptr);
    EXPECT_EQ(tag, again);
    // Mode 3 runs first and adds the BLOB. Mode 4 then arrives at the same tag and adds none, so
    // the order of the modes matters to this check.
    EXPECT_EQ(blob_count(), blobs + (mode == 3 ? 1 : 0));  // mode 4 cuts as mode 3 here
    EXPECT_LE(second.data_bytes - std::min(second.data_bytes, second.first_menu_data), data.size() / 100);
    e = nullptr;
    if (simple()) {
      EXPECT_TRUE(read_back(again, &e) == data);
    }
    es_free(e);
  }
}

// Three generations of a tar of files under /usr (tens of MiB; the full
// size under ORVIK_FULL=1), under BLOBTag 0 and 1: every BLOB reads back
// byte for byte through the back end's retrieve stream after a reopen;
// the BLOBTag 0 tag is hashlib's MD5 of the bytes; every tag equals the
// simple store's for the same bytes and settings; the second generation
// sends less than 1 % of its size beyond what changed (the third's printed) (the blind first menus'
// data aside, which every store sends).
TEST_P(StoreBnp, ThreeGenerationsOfATar) {
  if (bp_test_generations_budget() == 0) GTEST_SKIP() << "not run under TSan";
  bp_scratch_dir scratch;
  const bp_test_generations_t gens = bp_test_tar_generations(scratch.path(), bp_test_generations_budget());
  if (gens.tars.empty()) GTEST_SKIP() << "no files under /usr to tar";
  for (int tag_kind : {0, 1}) {
    SCOPED_TRACE("BLOBTag " + std::to_string(tag_kind));
    // Kept for the whole tag kind: the reads after the reopen and the comparison with the simple
    // store both need the first back end's tags.
    std::vector<std::vector<uint8_t>> tags(gens.tars.size());
    new_store();
    open_store(tag_kind);
    for (size_t g = 0; g < gens.tars.size(); g++) {
      const std::vector<uint8_t> data(gens.tars[g].begin(), gens.tars[g].end());
      bp_bnp3_sender_counts_t counts{};
      error_stack_t *e = store(data, 1 << 20, &tags[g], &counts);
      ASSERT_EQ(e, nullptr) << proto_messages(e);
      const uint64_t sent = counts.data_bytes - std::min(counts.data_bytes, counts.first_menu_data);
      // Set to 0 when less was sent than had changed, since the numbers are unsigned. With 1000000
      // bytes changed and 1050000 sent, 50000 count as beyond.
      const uint64_t beyond = sent > gens.changed[g] ? sent - gens.changed[g] : 0;
      printf("BNP3 %s BLOBTag %d generation %zu: %zu bytes, %llu changed, %llu sent (%llu in first menus), "
             "%.3f %% beyond\n",
             backend().name, tag_kind, g + 1, data.size(), static_cast<unsigned long long>(gens.changed[g]),
             static_cast<unsigned long long>(sent), static_cast<unsigned long long>(counts.first_menu_data),
             100.0 * beyond / data.size());
      // The first generation meets an empty store, so the bound cannot hold for it.
      if (g == 1) {
        EXPECT_LT(beyond, data.size() / 100);  // the second generation's, as the bound asks
      }
    }
    // Reads start only after a reopen, with all generations stored, so a later one that damaged an
    // earlier one would show.
    close_store();
    open_store(tag_kind);
    for (size_t g = 0; g < gens.tars.size(); g++) {
      const std::vector<uint8_t> data(gens.tars[g].begin(), gens.tars[g].end());
      error_stack_t *e = nullptr;
      EXPECT_TRUE(read_back(tags[g], &e) == data) << "generation " << g + 1;
      EXPECT_EQ(e, nullptr) << proto_messages(e);
      es_free(e);
      if (tag_kind == 0 && parse_have_python()) {
        const std::string hex = parse_run_python(
            "import sys,hashlib\nprint(hashlib.md5(sys.stdin.buffer.read()).hexdigest())\n", gens.tars[g]);
        // An MD5 is 32 hex digits, so this drops the newline that print added.
        EXPECT_EQ(parse_hex(tags[g].data(), tags[g].size()), hex.substr(0, 32));
      }
    }
    if (simple()) continue;
    // The same bytes and settings on the simple store give the same tags.
    other = &seam_backend_named("simple");
    new_store();
    open_store(tag_kind);
    for (size_t g = 0; g < gens.tars.size(); g++) {
      const std::vector<uint8_t> data(gens.tars[g].begin(), gens.tars[g].end());
      std::vector<uint8_t> tag;
      error_stack_t *e = store(data, 1 << 20, &tag);
      ASSERT_EQ(e, nullptr) << proto_messages(e);
      EXPECT_EQ(tag, tags[g]) << "generation " << g + 1;
    }
    // Removes the simple store while it is still the current one. The next tag kind then starts
    // again on the test's own back end.
    new_store();
    other = nullptr;
  }
}

// Blocklets forgotten between presence and store by hash: the receiver
// asks for resends at those points, the sender goes back, and the BLOB
// still reads back. Every third, and every presence hit.
TEST_P(StoreBnp, ResendsStillReadBack) {
  if (!simple()) GTEST_SKIP() << "forgetting blocklets is a switch of the simple store";
  open_store(1);
  std::vector<uint8_t> data = random_bytes(3 << 20, 11);
  std::vector<uint8_t> tag, again;
  // Stored with the switch still off. Presence hits, which the switch makes the store forget, need
  // blocklets that are already held.
  ASSERT_EQ(store(data, 1 << 20, &tag), nullptr);
  for (uint32_t period : {3u, 1u, 50u}) {
    SCOPED_TRACE(period);
    vd_store_forget_after_presence(period);
    bp_bnp3_sender_counts_t counts{};
    error_stack_t *e = store(data, 1 << 20, &again, &counts);
    ASSERT_EQ(e, nullptr) << proto_messages(e);
    // Without a resend the test would prove nothing, because a plain repeated store reads back as
    // well.
    EXPECT_GT(counts.resends, 0u);
    EXPECT_EQ(tag, again);
    EXPECT_TRUE(read_back(again, &e) == data);
    es_free(e);
  }
}

// A store-stream StoreBNP ("None" on channel 1): the new BLOB's reference
// count follows UpdateReplicatedBlobReferenceCounts (157).
TEST_P(StoreBnp, ReferenceCountFollowsTheSetting) {
  for (int64_t update : {1, 0}) {
    SCOPED_TRACE(update);
    TearDown();
    dir.clear();
    fresh_pair();
    // Setting 157 is given in two ways, by this override and by update_references, which
    // open_store writes into the settings of a new store. Both have to be in place before the
    // store is made.
    vd_store_override_setting(157, update);
    update_references = update;
    open_store(1);
    std::vector<uint8_t> data = random_bytes(30000, 15), tag;
    ASSERT_EQ(store(data, 1 << 20, &tag), nullptr);
    // 99 is neither of the two counts expected below, so a query that left refs alone would fail.
    uint32_t refs = 99, v1, v2, v3, v4;
    uint64_t length = 0;
    error_stack_t *e = bp_handle_query_blob(session, nullptr, tag.data(), width(), &refs, &length, &v1, &v2, &v3, &v4);
    EXPECT_EQ(e, nullptr) << proto_messages(e);
    es_free(e);
    EXPECT_EQ(refs, static_cast<uint32_t>(update));
    EXPECT_EQ(length, data.size());
  }
  // TearDown does not touch the override, so it is put back here for the tests that follow.
  vd_store_override_setting(157, 1);
  update_references = 1;
}

// A client cancel leaves no BLOB; the next connection stores normally.
TEST_P(StoreBnp, ClientCancelLeavesNoBlob) {
  open_store(1);
  std::vector<uint8_t> data = random_bytes(2 << 20, 5);
  std::vector<uint8_t> tag;
  // One write of 1 MiB goes out and the second is not made, so the server half holds part of a
  // BLOB when the cancel comes.
  error_stack_t *e = store(data, 1 << 20, &tag, nullptr, 1 << 20);
  // Giving up is no error for the client that asked for it.
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  es_free(e);
  // Result 2 means that the connection is dropped, which is why the next store needs a fresh pair.
  EXPECT_EQ(pair->server_result, 2);
  EXPECT_EQ(blob_count(), 0u);
  fresh_pair();
  ASSERT_EQ(store(data, 1 << 20, &tag), nullptr);
  EXPECT_EQ(blob_count(), 1u);
}

// A target that cannot store (its pack folder is a file) cancels the
// transfer with its own error, which reaches the client; no BLOB remains,
// and once the folder is back a retry reads back.
TEST_P(StoreBnp, ServerCancelReachesTheClient) {
  if (!simple()) GTEST_SKIP() << "the failure is made in the simple store's files";
  open_store(1);
  std::string folder = dir + "/packs";
  ASSERT_EQ(rename(folder.c_str(), (folder + ".kept").c_str()), 0);
  // A plain file under the folder's name makes it impossible to create packs there, even for root,
  // whom missing permissions would not stop.
  bp_write_bytes(folder, {1});
  std::vector<uint8_t> data = random_bytes(1 << 20, 21), tag;
  error_stack_t *e = store(data, 1 << 18, &tag);
  ASSERT_NE(e, nullptr);
  // 10021 is the code of a protocol error. Another code shows that the store's own error came
  // through and not merely the sign of a broken exchange.
  EXPECT_NE(es_get_code(e), 10021) << proto_messages(e);
  EXPECT_NE(proto_messages(e).find("Simple store"), std::string::npos) << proto_messages(e);
  es_free(e);
  // Unlike after a client's cancel, the server half has answered in full and does not ask for the
  // connection to be dropped.
  EXPECT_EQ(pair->server_result, 0);
  EXPECT_EQ(blob_count(), 0u);
  // The file must go first, because a directory cannot be renamed onto a plain file.
  ASSERT_EQ(unlink(folder.c_str()), 0);
  ASSERT_EQ(rename((folder + ".kept").c_str(), folder.c_str()), 0);
  fresh_pair();
  ASSERT_EQ(store(data, 1 << 18, &tag), nullptr);
  EXPECT_TRUE(read_back(tag, &e) == data);
  es_free(e);
}

// A server that never answers: the client's read time-out ends the store.
TEST_P(StoreBnp, SilentServerTimesOut) {
  open_store(1);
  // 200 ms against the server's sleep of 700 ms, so the client gives up while the connection is
  // still open and silent.
  cs_set_read_timeout(pair->client_cs, 200);
  pair->serve([](transact_t *) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return 0;
  });
  bp_trans_stream_client_t client = {pair->client, nullptr, bp_handle_get_settings(handle), 0};
  bp_bnp_store_transaction_t *t = nullptr;
  ASSERT_EQ(bp_trans_store_bnp_open(BP_BNP_VERSION_BNP3, &client, 0, false, false, 1, nullptr, nullptr, &t), nullptr);
  std::vector<uint8_t> data = random_bytes(1 << 20, 2);
  auto start = std::chrono::steady_clock::now();
  error_stack_t *e = bp_trans_store_bnp_write(t, data.data(), data.size());
  // The write may succeed if it has no answer to wait for. finish needs one, so the time-out shows
  // there at the latest.
  if (e == nullptr) e = bp_trans_store_bnp_finish(t, nullptr);
  EXPECT_NE(e, nullptr);
  EXPECT_EQ(es_code_or_zero(e), 10021);
  es_free(e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A failed transfer counts as closed, so only destroy is left to call.
  EXPECT_TRUE(bp_trans_store_bnp_is_closed(t));
  bp_trans_store_bnp_destroy(t);
  pair->join();
}

// ---- scripted sources against the server half ---------------------------------------------

struct Script {
  // Bytes collected for channels 3, 4 and 6, in that order. A case fills what it needs, and the
  // sender leaves out those that stay empty.
  std::vector<uint8_t> control, word, error;
  // n is written as given and not compared with the records, so a script can announce more than it
  // sends.
  void menu(uint32_t type, uint32_t n, const std::vector<uint8_t> &records) {
    append(control, protected_head(type, n));
    control.insert(control.end(), records.begin(), records.end());
  }
  // bp_bnp3_protect widens the 32-bit value to 64 bits in a form the receiver can check, and the
  // message takes 12 bytes. A bit changed after this call is what the first hostile case relies
  // on.
  static std::vector<uint8_t> protected_head(uint32_t type, uint32_t value) {
    std::vector<uint8_t> m(12);
    bp_bnp3_encode_message(type, bp_bnp3_protect(value), m.data());
    return m;
  }
  // The same 12 bytes with the 64-bit value as it stands. The scripts use it for the words on
  // channel 4.
  static std::vector<uint8_t> plain(uint32_t type, uint64_t value) {
    std::vector<uint8_t> m(12);
    bp_bnp3_encode_message(type, value, m.data());
    return m;
  }
  static void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
  }
};

// One blocklet of the given bytes: its v1 record and its data message.
struct OneBlocklet {
  std::vector<uint8_t> data, record;
  // Works on its own copy of the bytes: digest and record both come from data, so the record
  // describes exactly what sequence() sends later.
  explicit OneBlocklet(const std::vector<uint8_t> &bytes, uint64_t hash_width = 16) : data(bytes) {
    std::vector<uint8_t> digest(16);
    signature_t *s = sg_create(9);
    sg_compute(s, data.data(), data.size(), digest.data());
    sg_destroy(s);
    bp_parsed_blocklet_t b;
    bp_parsed_blocklet_set(&b, data.data(), data.size(), 0, data.size(), data.size(), 0, 0, 0,
                           digest.data(), hash_width);
    record.resize(bp_parsed_blocklet_header_size_v1(hash_width));
    bp_parsed_blocklet_serialise_v1(&b, record.data(), record.size());
  }
  // The body is a 4-byte count, an 8-byte blocklet number and the data; 5000 bytes of data make a
  // body of 5012, which is the value in the head. count and number are not checked, so a case can
  // make either of them wrong.
  std::vector<uint8_t> sequence(uint32_t count, uint64_t number) const {
    std::vector<uint8_t> body(4 + 8 + data.size());
    en_store_be32(body.data(), count);
    en_store_be64(body.data() + 4, number);
    memcpy(body.data() + 12, data.data(), data.size());
    std::vector<uint8_t> m = Script::protected_head(BP_BNP3_DATA, static_cast<uint32_t>(body.size()));
    Script::append(m, body);
    return m;
  }
};

// Each hostile script ends the transfer with an error, drops or answers
// the connection, and leaves no BLOB.
TEST_P(StoreBnp, HostileScriptsEndTheTransfer) {
  open_store(1);
  OneBlocklet one(random_bytes(5000, 1));
  struct Case {
    const char *name;
    // A reference number that must appear in the server's error text. It shows that the intended
    // check ended the transfer and not an earlier one.
    const char *ref;
    std::function<void(Script &)> build;
  };
  const Case cases[] = {
      {"flipped bit in a menu word", "90B376AD", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 1);
         auto head = Script::protected_head(BP_BNP3_FIRST_MENU, 1);
         // Changes one bit of the finished head, after its value was protected.
         head[9] ^= 0x04;
         Script::append(s.control, head);
         Script::append(s.control, one.record);
       }},
      {"menu beyond the round", "5A0D7C31", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 1);
         // The round announces 1 blocklet and the menu claims 2.
         s.menu(BP_BNP3_FIRST_MENU, 2, one.record);
       }},
      {"huge menu count", "5A0D7C31", [&](Script &s) {
         // The round is larger than the menu's count, so comparing the two would not stop this
         // menu. The count itself is out of bounds.
         s.word = Script::plain(BP_BNP3_ROUND, 0xFFFFFFFFFFull);
         s.menu(BP_BNP3_MENU, 0xFFFFFFF0u, {});
       }},
      {"data ready without a menu", "1B7F0E62", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 1);
         // Announces data although no menu has named a blocklet it could belong to.
         Script::append(s.control, Script::protected_head(BP_BNP3_DATA_COUNT, 1));
       }},
      {"zero-blocklet sequence", "0E51A3C7", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 1);
         s.menu(BP_BNP3_FIRST_MENU, 1, one.record);
         Script::append(s.control, Script::protected_head(BP_BNP3_DATA_COUNT, 1));
         // The body still carries 5000 bytes, and only its count says that there is no blocklet.
         auto seq = one.sequence(0, 0);
         Script::append(s.control, seq);
       }},
      {"sequence beyond the menu", "2C94E80B", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 1);
         s.menu(BP_BNP3_FIRST_MENU, 1, one.record);
         Script::append(s.control, Script::protected_head(BP_BNP3_DATA_COUNT, 1));
         // The sequence counts 2 blocklets where the menu listed 1.
         Script::append(s.control, one.sequence(2, 0));
       }},
      {"sequence length beyond its bound", "6B3E19D4", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 1);
         s.menu(BP_BNP3_FIRST_MENU, 1, one.record);
         Script::append(s.control, Script::protected_head(BP_BNP3_DATA_COUNT, 1));
         // No body follows the head, so the refusal has to come from the announced length alone.
         Script::append(s.control, Script::protected_head(BP_BNP3_DATA, 0xFFFFFFF0u));
       }},
      {"wrong blocklet number", "4E2FE311", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 1);
         s.menu(BP_BNP3_FIRST_MENU, 1, one.record);
         Script::append(s.control, Script::protected_head(BP_BNP3_DATA_COUNT, 1));
         // The menu's only blocklet has number 0.
         Script::append(s.control, one.sequence(1, 7));
       }},
      {"data that does not match its hash", "773B8E4E", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 1);
         s.menu(BP_BNP3_FIRST_MENU, 1, one.record);
         Script::append(s.control, Script::protected_head(BP_BNP3_DATA_COUNT, 1));
         auto seq = one.sequence(1, 0);
         // The data stands at the end of the message, so this changes its last byte while the
         // record keeps the hash of the true bytes.
         seq.back() ^= 1;
         Script::append(s.control, seq);
       }},
      {"unexpected word after a round", "5E6A2B90", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 0);
         // A menu reply is what a target sends, so it has no place in the words of a source.
         Script::append(s.word, Script::plain(BP_BNP3_MENU_REPLY, 0));
       }},
      {"end with a wrong BLOB hash", "DBAF1113", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 0);
         Script::append(s.word, Script::plain(BP_BNP3_END, 1));
         // 48 bytes are the full tail of an end word, a 32-byte tag field and a 16-byte hash, so
         // only the content is wrong.
         Script::append(s.word, std::vector<uint8_t>(48, 0x5A));
       }},
      {"truncated end", "51BDAA0A", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_ROUND, 0);
         Script::append(s.word, Script::plain(BP_BNP3_END, 1));
         // Stops after 20 of the 48 bytes.
         Script::append(s.word, std::vector<uint8_t>(20, 0));
       }},
      {"error payload too long in a cancel", "F188CB28", [&](Script &s) {
         s.word = Script::plain(BP_BNP3_CANCEL_WORD, BP_BNP3_FILLER64);
         std::vector<uint8_t> w(8);
         en_store_be32(w.data(), BP_BNP3_ERROR);
         // Announces a payload of 2147483647 bytes and sends none of it.
         en_store_be32(w.data() + 4, 0x7FFFFFFF);
         s.error = w;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pair();
    std::string text;
    pair->serve([&](transact_t *tr) {
      bp_store_options_t options;
      bp_store_options_init(&options);
      bp_handle_store_parsed_t *parsed = nullptr;
      // Calls the receiver directly and not through the handler, so the scripts need no request
      // texts and the error can be captured as it arises.
      error_stack_t *e = bp_handle_store_parsed_create(session, &options, nullptr, &parsed);
      uint8_t tag[32], client_error = 0;
      if (e == nullptr)
        e = bp_bnp_receive(BP_BNP_VERSION_BNP3, nullptr, tr, 3, 4, 6, 1, 0, session, parsed, nullptr,
                           tag, &client_error);
      text = proto_messages(e);
      es_free(e);
      if (parsed != nullptr) bp_handle_store_parsed_destroy(parsed, nullptr);
      // The exchange is still brought to its end after an error, because the client waits for the
      // server's end of transaction. A client that is already gone can make these calls raise.
      return proto_catch([&] {
        tr_send_eot(tr);
        tr_receive_until_eot(tr);
        tr_end(tr);
        return 0;
      });
    });
    transact_t *tr = pair->client;
    Script s;
    c.build(s);
    send_then_drain(tr, [&] {
      // Channels 4, 6 and 3 are the ones passed to bp_bnp_receive above. The word goes first, so
      // the round is announced before the menus that count against it.
      if (!s.word.empty()) es_free(tr_write(tr, 4, s.word.data(), s.word.size(), true));
      if (!s.error.empty()) es_free(tr_write(tr, 6, s.error.data(), s.error.size(), true));
      if (!s.control.empty()) es_free(tr_write(tr, 3, s.control.data(), s.control.size(), true));
    });
    // text is written by the server lambda, so it is compared only after this.
    pair->join();
    EXPECT_NE(text.find(c.ref), std::string::npos) << text;
    EXPECT_EQ(blob_count(), 0u);
  }
}

// BLOBTag 0: the client's tag must be the hash of the stored bytes. An
// empty BLOB whose hash of hashes is right, under its true tag and under
// a false one.
TEST_P(StoreBnp, DataTagMustMatchTheStoredBytes) {
  open_store(0);
  // The MD5 of no bytes. An empty BLOB has no blocklets either, so its hash of hashes is the same
  // value and serves in both places below.
  const std::vector<uint8_t> empty_md5 = parse_unhex("d41d8cd98f00b204e9800998ecf8427e");
  struct Case {
    const char *name;
    std::vector<uint8_t> tag;
    int result;
    size_t blobs;
  };
  std::vector<uint8_t> wrong = empty_md5;
  wrong[0] ^= 1;
  // The false tag runs first on the same store, so a BLOB it left would also be counted by the
  // second case.
  const Case cases[] = {{"a false tag", wrong, 2, 0}, {"the true tag", empty_md5, 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pair();
    serve();
    transact_t *tr = pair->client;
    bp_trans_write_text(tr, 0, "StoreBNP");
    for (uint32_t ch : {8u, 9u, 11u, 12u}) bp_trans_write_text(tr, ch, "No");
    bp_trans_write_text(tr, 1, "None");
    // A round of 0 blocklets followed directly by the end, which is a complete transfer of an
    // empty BLOB.
    std::vector<uint8_t> word = Script::plain(BP_BNP3_ROUND, 0);
    Script::append(word, Script::plain(BP_BNP3_END, 1));
    // The tag field has 32 bytes whatever the tag kind. The 16 bytes of an MD5 stand at its start
    // and zeros fill the rest.
    std::vector<uint8_t> field(32, 0);
    memcpy(field.data(), c.tag.data(), c.tag.size());
    Script::append(word, field);
    // The hash of hashes is right in both cases, so only the tag decides the result.
    Script::append(word, empty_md5);
    send_then_drain(tr, [&] { es_free(tr_write(tr, 4, word.data(), word.size(), true)); });
    EXPECT_EQ(pair->join(), c.result);
    EXPECT_EQ(blob_count(), c.blobs);
  }
}

// The sender against a scripted target that answers its one menu badly:
// each answer is a protocol error 10021 for the client.
TEST_P(StoreBnp, SenderRefusesBadAnswers) {
  open_store(1);
  const std::vector<uint8_t> data = random_bytes(200000, 4);
  struct Case {
    const char *name;
    const char *ref;
    int answer;
  };
  enum { kLonger, kBadByte, kBadCrc, kOffBoundary, kProgressBeyond, kUnknownReply };
  const Case cases[] = {{"reply longer than its menu", "B55734D2", kLonger},
                        {"reply byte other than 0 and 1", "B55734D2", kBadByte},
                        {"reply crc wrong", "B55734D2", kBadCrc},
                        {"resend point inside a blocklet", "3F1C7A05", kOffBoundary},
                        {"progress beyond the bytes sent", "C009DB17", kProgressBeyond},
                        {"unexpected reply type", "690AE192", kUnknownReply}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pair();
    pair->serve([&](transact_t *tr) {
      bp_bnp3_t *conn = nullptr;
      bp_bnp3_create(tr, 3, 4, 6, 0, &conn);
      uint32_t type = 0, n = 0;
      error_stack_t *e = bp_bnp3_receive_protected(conn, &type, &n);
      // Sized by the menu's count, as each version-1 record has a fixed length for a 16-byte hash.
      // The records are read off the channel before the answer is written.
      std::vector<uint8_t> records(n * bp_parsed_blocklet_header_size_v1(16));
      if (e == nullptr && type == BP_BNP3_MENU)
        e = bp_bnp3_read_exact(tr, 3, records.data(), records.size(), "test");
      // The longer reply also gets a status byte and a checksum for its extra entry, so its length
      // is the only thing wrong.
      std::vector<uint8_t> reply = Script::protected_head(BP_BNP3_MENU_REPLY, c.answer == kLonger ? n + 1 : n);
      std::vector<uint8_t> status(c.answer == kLonger ? n + 1 : n, c.answer == kBadByte ? 2 : 0);
      Script::append(reply, status);
      uint8_t crc[4];
      // The comparison is 1 only for kBadCrc, so that case flips the lowest bit of a correct
      // checksum and the others leave it as it is.
      en_store_be32(crc, rs_crc32(0, status.data(), static_cast<uint32_t>(status.size())) ^ (c.answer == kBadCrc));
      reply.insert(reply.end(), crc, crc + 4);
      if (c.answer == kUnknownReply) reply = Script::protected_head(BP_BNP3_ROUND, 1);
      if (c.answer == kOffBoundary) {
        // A resend request goes out on both channels with the same 16-byte point. Only its last
        // byte is set, which puts it where no blocklet begins.
        std::vector<uint8_t> w = Script::plain(BP_BNP3_RESEND_WORD, BP_BNP3_FILLER64), point(16, 0);
        point[15] = 1;
        Script::append(w, point);
        std::vector<uint8_t> m = Script::protected_head(BP_BNP3_RESEND, BP_BNP3_FILLER32);
        Script::append(m, point);
        en_store_be32(crc, rs_crc32(0, point.data(), 16));
        m.insert(m.end(), crc, crc + 4);
        es_free(tr_write(tr, 4, w.data(), w.size(), true));
        reply = m;
      }
      if (e == nullptr) e = tr_write(tr, 3, reply.data(), reply.size(), true);
      if (c.answer == kProgressBeyond) {
        // 2 to the power of 40 bytes are reported as done, while the client has only 200000 to
        // send.
        std::vector<uint8_t> w = Script::plain(BP_BNP3_PROGRESS, 1ull << 40);
        es_free(tr_write(tr, 4, w.data(), w.size(), true));
      }
      es_free(e);
      bp_bnp3_destroy(conn);
      return proto_catch([&] {
        tr_send_eot(tr);
        tr_receive_until_eot(tr);
        tr_end(tr);
        return 0;
      });
    });
    bp_trans_stream_client_t client = {pair->client, nullptr, bp_handle_get_settings(handle), 0};
    bp_bnp_store_transaction_t *t = nullptr;
    ASSERT_EQ(bp_trans_store_bnp_open(BP_BNP_VERSION_BNP3, &client, 0, false, false, 1, nullptr, nullptr, &t), nullptr);
    // Makes the menu go out as BP_BNP3_MENU, the type the scripted target reads and answers, and
    // not as a blind first menu.
    bp_bnp_reset_first_menu(t->transfer);
    error_stack_t *e = bp_trans_store_bnp_write(t, data.data(), data.size());
    std::vector<uint8_t> tag(width());
    // The bad answer may be noticed during the write or only when finish waits for it, so either
    // call may give the error.
    if (e == nullptr) e = bp_trans_store_bnp_finish(t, tag.data());
    std::string text = proto_messages(e);
    EXPECT_EQ(es_code_or_zero(e), 10021);
    EXPECT_NE(text.find(c.ref), std::string::npos) << text;
    es_free(e);
    EXPECT_TRUE(bp_trans_store_bnp_is_closed(t));
    bp_trans_store_bnp_destroy(t);
    pair->join();
  }
}

// The presence question: a held BLOB is answered "Yes" with no transfer,
// an unknown tag "No" (the transfer follows and stores it), a tag of the
// wrong length is refused by the server.
TEST_P(StoreBnp, PresenceAnswers) {
  open_store(1);
  std::vector<uint8_t> data = random_bytes(100000, 8), tag;
  ASSERT_EQ(store(data, 1 << 20, &tag), nullptr);
  const bp_settings_t *settings = bp_handle_get_settings(handle);
  for (bool held : {true, false}) {
    SCOPED_TRACE(held);
    fresh_pair();
    serve();
    // Hides the fixture's member of the same name. These are the bytes sent when the answer is No;
    // they need not match the tag that was asked for.
    std::vector<uint8_t> other = random_bytes(70000, 9);
    bp_bnp_version_t version = {BP_BNP_VERSION_BNP3, 0, 1};
    bp_bnp_store_transaction_t *t = nullptr;
    ASSERT_EQ(bp_trans_store_bnp_create(&version, pair->client, settings, settings, 0, nullptr, nullptr, &t), nullptr);
    std::vector<uint8_t> asked = held ? tag : std::vector<uint8_t>(width(), 0x33);
    bool present = false;
    error_stack_t *e = client_open(t, 0, asked.data(), data.size(), 0, nullptr, false, true, false, false,
                                   nullptr, &present);
    ASSERT_EQ(e, nullptr) << proto_messages(e);
    EXPECT_EQ(present, held);
    // A held BLOB ends the transaction with the answer. An unknown one leaves it open for the
    // writes that follow.
    EXPECT_EQ(bp_trans_store_bnp_is_closed(t), held);
    if (!held) {
      std::vector<uint8_t> got(width());
      ASSERT_EQ(bp_trans_store_bnp_write(t, other.data(), other.size()), nullptr);
      ASSERT_EQ(bp_trans_store_bnp_finish(t, got.data()), nullptr);
      EXPECT_TRUE(read_back(got, &e) == other);
      es_free(e);
    }
    bp_trans_store_bnp_destroy(t);
    EXPECT_EQ(pair->join(), 0);
  }
  fresh_pair();
  serve();
  transact_t *tr = pair->client;
  bp_trans_write_text(tr, 0, "StoreBNP");
  // Five bytes are not the width of a tag, and they are not the word None either, which would ask
  // for a store without one.
  tr_write_bytes_eoc(tr, 1, "12345", 5);
  tr_send_eot(tr);
  tr_receive_until_eot(tr);
  error_stack_t *e = bp_trans_read_error_stack(tr, 0, 1);
  EXPECT_NE(proto_messages(e).find("malformed BLOB tag"), std::string::npos) << proto_messages(e);
  es_free(e);
  tr_end(tr);
  EXPECT_EQ(pair->join(), 0);
  // The BLOB stored at the start and the one sent after the No. The Yes and the refused tag add
  // nothing.
  EXPECT_EQ(blob_count(), 2u);
}

// Version-2 records end to end (settings equal on both sides, channel 9
// on): menus and data messages both take the version-2 form.
TEST_P(StoreBnp, VersionTwoRecordsRoundTrip) {
  open_store(1);
  const bp_settings_t *settings = bp_handle_get_settings(handle);
  std::vector<uint8_t> data = random_bytes(700001, 14), tag(width());
  serve();
  bp_bnp_version_t version = {BP_BNP_VERSION_BNP3, 1, 1};
  bp_bnp_store_transaction_t *t = nullptr;
  ASSERT_EQ(bp_trans_store_bnp_create(&version, pair->client, settings, settings, 0, nullptr, nullptr, &t), nullptr);
  // create gets the version by address and can change it. Still 1 here means that equal settings
  // let version 2 stand.
  EXPECT_EQ(version.version2, 1);
  // Differs from the open in PresenceAnswers by the tenth argument, which turns version 2 on, and
  // by having no tag, so no presence is asked.
  ASSERT_EQ(client_open(t, 0, nullptr, 0, 0, nullptr, false, true, false, true, nullptr, nullptr), nullptr);
  error_stack_t *e = bp_trans_store_bnp_write(t, data.data(), data.size());
  if (e == nullptr) e = bp_trans_store_bnp_finish(t, tag.data());
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  es_free(e);
  bp_trans_store_bnp_destroy(t);
  EXPECT_EQ(pair->join(), 0);
  EXPECT_TRUE(read_back(tag, &e) == data);
  es_free(e);
}

// The replication log lines of a target: a new BLOB, then the same BLOB
// found by its tag; and the error text a failed replication carries.
TEST_P(StoreBnp, ReplicationLogLines) {
  open_store(1);
  // Lies inside the store's directory, so TearDown removes it too.
  std::string path = dir + "/log.txt";
  log_t *log = log_new_console("storebnp");
  ASSERT_EQ(log_attach_file(log, path.c_str()), nullptr);
  log_set_level(log, LOG_FACILITY_FILE, LOG_LEVEL_INFORMATION);
  log_set_level(log, LOG_FACILITY_STREAM, LOG_LEVEL_SILENCE);
  std::vector<uint8_t> data = random_bytes(50000, 12), tag;
  client_server_t *cs = pair->server_cs;
  // Calls the handler directly because serve() passes no log.
  pair->serve([&](transact_t *tr) { return bp_trans_store_bnp_handler(tr, log, session, false, 3, nullptr); });
  bp_trans_stream_client_t client = {pair->client, nullptr, bp_handle_get_settings(handle), 0};
  bp_bnp_store_transaction_t *t = nullptr;
  ASSERT_EQ(bp_trans_store_bnp_open(3, &client, 0, false, false, 1, nullptr, nullptr, &t), nullptr);
  tag.resize(width());
  ASSERT_EQ(bp_trans_store_bnp_write(t, data.data(), data.size()), nullptr);
  ASSERT_EQ(bp_trans_store_bnp_finish(t, tag.data()), nullptr);
  bp_trans_store_bnp_destroy(t);
  ASSERT_EQ(pair->join(), 0);
  // The same pair can be used again, as the first transfer returned 0 and kept the connection.
  pair->serve([&](transact_t *tr) { return bp_trans_store_bnp_handler(tr, log, session, false, 3, nullptr); });
  bp_bnp_version_t version = {3, 0, 1};
  const bp_settings_t *settings = bp_handle_get_settings(handle);
  ASSERT_EQ(bp_trans_store_bnp_create(&version, pair->client, settings, settings, 0, nullptr, nullptr, &t), nullptr);
  bool present = false;
  ASSERT_EQ(client_open(t, 0, tag.data(), data.size(), 0, nullptr, false, true, false, false, nullptr, &present), nullptr);
  EXPECT_TRUE(present);
  bp_trans_store_bnp_destroy(t);
  ASSERT_EQ(pair->join(), 0);
  (void)cs;
  // Destroyed before the file is read, so the lines have been written out.
  log_destroy(log);
  std::vector<uint8_t> bytes = bp_read_bytes(path);
  std::string text(bytes.begin(), bytes.end());
  std::string hex = parse_hex(tag.data(), tag.size());
  // The log writes tags in upper case, while parse_hex gives lower case.
  for (auto &ch : hex) ch = static_cast<char>(toupper(ch));
  EXPECT_NE(text.find("Replicated new BLOB " + hex + " from "), std::string::npos) << text;
  EXPECT_NE(text.find("Replicated matching BLOB " + hex + " from "), std::string::npos) << text;
  error_stack_t *e = es_new(6, "gone");
  const uint8_t two[] = {0x0A, 0xB1};
  // Adds its text to the error it is given and returns nothing, so e is still the one to print and
  // to free. The bytes 0A and B1 appear as 0AB1.
  bp_trans_replicate_report_error(two, 2, e);
  EXPECT_NE(proto_messages(e).find("Failed to replicate BLOB 0AB1."), std::string::npos) << proto_messages(e);
  es_free(e);
}

// Channel 9 on (version-2 records): a compressed blocklet is stored when
// its decompressed bytes give its hash, and refused when only its block
// check holds (a recompressed copy of other bytes).
TEST_P(StoreBnp, CompressedDataIsCheckedAfterDecompression) {
  open_store(1);
  std::vector<uint8_t> data(6000);
  // A 13-character phrase repeated over 6000 bytes, so that compression is certain to gain.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>("compressible "[i % 13]);
  uint8_t hash[16];
  signature_t *md5 = sg_create(9);
  sg_compute(md5, data.data(), data.size(), hash);
  bp_parsed_blocklet_t plain;
  bp_parsed_blocklet_set(&plain, data.data(), data.size(), 0, data.size(), data.size(), 0, 0, 0, hash, 16);
  std::vector<uint8_t> work(data.size() + 4), block(data.size() + 36), other(data.size() + 64);
  compress_t *z = compress_new(COMPRESS_GZIP, 3);
  // A copy, because compressing changes the blocklet it is given.
  bp_parsed_blocklet_t good = plain;
  ASSERT_EQ(bp_parsed_blocklet_compress(&good, z, 3, work.data(), work.size(), block.data(), block.size(), nullptr),
            nullptr);
  compress_free(z);
  // If the compressor had left the bytes as they were, neither case below would reach the
  // decompression.
  ASSERT_TRUE(good.flags & BP_PARSED_BLOCKLET_COMPRESSED);
  bp_parsed_blocklet_t bad;
  bp_parsed_blocklet_corrupt_compressed_copy(&good, &bad, other.data(), other.size());
  std::vector<uint8_t> of_hashes(16);
  // The BLOB has one blocklet, so its hash of hashes is the MD5 of that one 16-byte hash. With
  // BLOBTag 1 it is also the tag, which is why read_back can use it.
  sg_compute(md5, hash, 16, of_hashes.data());
  sg_destroy(md5);
  struct Case {
    const char *name;
    const bp_parsed_blocklet_t *sent;
    int result;
    size_t blobs;
  };
  const Case cases[] = {{"recompressed other bytes", &bad, 2, 0}, {"the true bytes", &good, 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pair();
    serve();
    transact_t *tr = pair->client;
    bp_trans_write_text(tr, 0, "StoreBNP");
    for (uint32_t ch : {8u, 11u, 12u}) bp_trans_write_text(tr, ch, "No");
    // Turns version-2 records on, so the menu and the data message below both carry that form.
    bp_trans_write_text(tr, 9, "Yes");
    bp_trans_write_text(tr, 1, "None");
    std::vector<uint8_t> record(bp_parsed_blocklet_header_size_v2(16));
    bp_parsed_blocklet_serialise_v2(c.sent, record.data(), record.size());
    Script s;
    s.word = Script::plain(BP_BNP3_ROUND, 1);
    s.menu(BP_BNP3_FIRST_MENU, 1, record);
    Script::append(s.control, Script::protected_head(BP_BNP3_DATA_COUNT, 1));
    // Count and blocklet number. Only the count is filled in; the number stays 0, the first
    // blocklet.
    std::vector<uint8_t> body(4 + 8);
    en_store_be32(body.data(), 1);
    Script::append(body, record);
    // Only the compressed length is sent. The record before it tells the receiver what the bytes
    // should become.
    body.insert(body.end(), c.sent->data, c.sent->data + c.sent->compressed_length);
    Script::append(s.control, Script::protected_head(BP_BNP3_DATA_V2, static_cast<uint32_t>(body.size())));
    Script::append(s.control, body);
    std::vector<uint8_t> end = Script::plain(BP_BNP3_END, 1), field(32, 0);
    memcpy(field.data(), of_hashes.data(), 16);
    Script::append(end, field);
    Script::append(end, of_hashes);
    send_then_drain(tr, [&] {
      es_free(tr_write(tr, 3, s.control.data(), s.control.size(), true));
      es_free(tr_write(tr, 4, s.word.data(), s.word.size(), true));
      es_free(tr_write(tr, 4, end.data(), end.size(), true));
    });
    EXPECT_EQ(pair->join(), c.result);
    EXPECT_EQ(blob_count(), c.blobs);
    if (c.blobs == 1) {
      error_stack_t *e = nullptr;
      EXPECT_TRUE(read_back(of_hashes, &e) == data);
      es_free(e);
    }
  }
}

// Random and truncated answers of a target (replies, progress, resends,
// cancels, error payloads): the client's store ends, with an error or
// not, and never stops the process.
TEST_P(StoreBnp, RandomAnswersNeverStopTheSender) {
  open_store(1);
  const std::vector<uint8_t> data = random_bytes(120000, 6);
  // A fixed seed, so a failing round can be repeated. All rounds draw from one sequence, so an
  // added draw changes every round after it.
  std::mt19937_64 rng(99);
  const uint32_t control_types[] = {BP_BNP3_MENU_REPLY, BP_BNP3_RESEND, BP_BNP3_VERSION, BP_BNP3_CANCEL, 0x27377BA1u};
  const uint32_t word_types[] = {BP_BNP3_PROGRESS, BP_BNP3_RESEND_WORD, BP_BNP3_CANCEL_WORD, BP_BNP3_VERSION_WORD,
                                 0x4401DBC2u};
  for (int round = 0; round < 40; round++) {
    fresh_pair();
    Script s;
    // n is drawn once, in the initialiser, so each round has 0 to 3 messages.
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; i++) {
      uint32_t type = control_types[rng() % 5];
      // One value in three comes from the full 32-bit range. The others stay below 12, where they
      // can pass for real counts.
      uint32_t value = static_cast<uint32_t>(rng() % 3 == 0 ? rng() : rng() % 12);
      // One message in four is sent without protection and should fail at once; the others get as
      // far as the check of their value.
      Script::append(s.control, rng() % 4 ? Script::protected_head(type, value) : Script::plain(type, rng()));
      // Up to 23 loose bytes follow each message, so the next one usually starts at the wrong
      // place.
      Script::append(s.control, parse_random_bytes(rng, rng() % 24));
    }
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; i++) {
      Script::append(s.word, Script::plain(word_types[rng() % 5], rng() % 3 ? rng() % 200000 : rng()));
      if (rng() % 2) Script::append(s.word, parse_random_bytes(rng, rng() % 20));
    }
    if (rng() % 2) {
      std::vector<uint8_t> w(8);
      en_store_be32(w.data(), rng() % 2 ? BP_BNP3_ERROR : BP_BNP3_NO_ERROR);
      // The announced length and the payload are drawn apart, so the payload can be too short, too
      // long or exact.
      en_store_be32(w.data() + 4, static_cast<uint32_t>(rng() % 40));
      Script::append(s.error, w);
      Script::append(s.error, parse_random_bytes(rng, rng() % 40));
    }
    // Answers without reading the request first, so replies may be there before the client has
    // asked.
    pair->serve([&](transact_t *tr) {
      if (!s.control.empty()) es_free(tr_write(tr, 3, s.control.data(), s.control.size(), true));
      if (!s.word.empty()) es_free(tr_write(tr, 4, s.word.data(), s.word.size(), true));
      if (!s.error.empty()) es_free(tr_write(tr, 6, s.error.data(), s.error.size(), true));
      return proto_catch([&] {
        tr_send_eot(tr);
        tr_receive_until_eot(tr);
        tr_end(tr);
        return 0;
      });
    });
    bp_trans_stream_client_t client = {pair->client, nullptr, bp_handle_get_settings(handle), 0};
    bp_bnp_store_transaction_t *t = nullptr;
    error_stack_t *e = bp_trans_store_bnp_open(BP_BNP_VERSION_BNP3, &client, 0, false, false, 1, nullptr, nullptr, &t);
    // Half of the rounds skip the blind first menus, so the answers meet the sender in both of its
    // states.
    if (e == nullptr && rng() % 2) bp_bnp_reset_first_menu(t->transfer);
    if (e == nullptr) e = bp_trans_store_bnp_write(t, data.data(), data.size());
    std::vector<uint8_t> tag(width());
    // A cancel from the target can close the transfer without an error from the write, and then
    // there is nothing to finish.
    if (e == nullptr && !bp_trans_store_bnp_is_closed(t)) e = bp_trans_store_bnp_finish(t, tag.data());
    es_free(e);
    if (t != nullptr) {
      // An error has usually closed it already. Close is only for a transfer that is still open,
      // while destroy is needed in both cases.
      if (!bp_trans_store_bnp_is_closed(t)) es_free(bp_trans_store_bnp_close(t));
      bp_trans_store_bnp_destroy(t);
    }
    pair->join();
  }
}

// StoreBNP in a session that chose another protocol: error 7 in the reply.
TEST_P(StoreBnp, OtherProtocolIsRefused) {
  open_store(1);
  serve(BP_BNP_VERSION_BNP4);
  transact_t *tr = pair->client;
  bp_trans_write_text(tr, 0, "StoreBNP");
  bp_trans_write_text(tr, 1, "None");
  // Ends the request without transfer data, so the refusal has to come from the choice of protocol
  // alone.
  tr_send_eot(tr);
  tr_receive_until_eot(tr);
  error_stack_t *e = bp_trans_read_error_stack(tr, 0, 1);
  EXPECT_EQ(es_code_or_zero(e), 7);
  es_free(e);
  tr_end(tr);
  // Result 0: the refusal is an ordinary answer and the connection stays.
  EXPECT_EQ(pair->join(), 0);
}

// Random and truncated transfers: the server half answers or drops the
// connection, never stops the process, and leaves no BLOB.
TEST_P(StoreBnp, RandomTransfersNeverStop) {
  open_store(1);
  std::mt19937_64 rng(77);
  OneBlocklet one(random_bytes(3000, 9));
  const uint32_t control_types[] = {BP_BNP3_FIRST_MENU, BP_BNP3_MENU, BP_BNP3_DATA_COUNT, BP_BNP3_DATA,
                                    BP_BNP3_DATA_V2, BP_BNP3_RESEND_ACK, BP_BNP3_VERSION, BP_BNP3_CANCEL};
  const uint32_t word_types[] = {BP_BNP3_ROUND, BP_BNP3_END, BP_BNP3_COMPRESSION_QUERY,
                                 BP_BNP3_RESEND_ACK_WORD, BP_BNP3_CANCEL_WORD, 0x3330EF3Bu};
  for (int round = 0; round < 60; round++) {
    fresh_pair();
    serve();
    transact_t *tr = pair->client;
    bp_trans_write_text(tr, 0, "StoreBNP");
    for (uint32_t ch : {8u, 11u, 12u}) bp_trans_write_text(tr, ch, rng() % 2 ? "Yes" : "No");
    // One round in four uses version-2 records. The scripts below still send version-1 records, so
    // those rounds also bring data of the wrong form.
    bp_trans_write_text(tr, 9, rng() % 4 == 0 ? "Yes" : "No");
    bp_trans_write_text(tr, 1, "None");
    Script s;
    s.word = Script::plain(BP_BNP3_ROUND, rng() % 4);
    for (int i = 0, n = static_cast<int>(rng() % 6); i < n; i++) {
      uint32_t type = control_types[rng() % 8];
      uint32_t value = static_cast<uint32_t>(rng() % 3 == 0 ? rng() : rng() % 4);
      Script::append(s.control, Script::protected_head(type, value));
      // A valid record or sequence follows some messages, so part of the rounds gets past the
      // first checks and deeper into the receiver.
      if (rng() % 2) Script::append(s.control, one.record);
      if (rng() % 3 == 0) Script::append(s.control, one.sequence(1, rng() % 2));
    }
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; i++)
      Script::append(s.word, Script::plain(word_types[rng() % 6], rng() % 3));
    // Half of the scripts are cut at a random place, down to nothing at all.
    if (rng() % 2) s.control.resize(rng() % (s.control.size() + 1));
    auto noise = parse_random_bytes(rng, rng() % 16);
    // The noise goes to one of the two channels, so the other can still hold a well-formed script.
    Script::append(rng() % 2 ? s.control : s.word, noise);
    send_then_drain(tr, [&] {
      if (!s.word.empty()) es_free(tr_write(tr, 4, s.word.data(), s.word.size(), true));
      if (!s.control.empty()) es_free(tr_write(tr, 3, s.control.data(), s.control.size(), true));
    });
    int result = pair->join();
    EXPECT_TRUE(result == 0 || result == 2 || result == -1) << result;
  }
  // All 60 rounds share one session and store, so a single BLOB left by one of them would show
  // here.
  EXPECT_EQ(blob_count(), 0u);
}

// Runs each test once for each entry of seam_backends(). A test reaches its entry through
// backend(), and those that depend on the simple store skip the rest.
INSTANTIATE_TEST_SUITE_P(Backends, StoreBnp, ::testing::ValuesIn(seam_backends()), seam_backend_name);

}  // namespace
