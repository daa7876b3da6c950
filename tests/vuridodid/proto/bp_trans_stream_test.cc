// StreamBLOB and StoreParsedTag: the server half over each back end of the
// store seam in a thread against the client half or a scripted peer on the other end of a
// loopback connection, and the client half against a scripted server. The
// opening and command edge cases are tables; out-of-range offsets, counts
// and segment ranges are refused; random and truncated command sequences
// and records never stop the process (ASan/UBSan).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/shared_memory.h"
#include "lib_quillon_c/text/rope.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_retrieve_request.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_server_access.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_stream_buffer.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_store_parsed.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/lib/proto/bp_trans_stream_server.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/seam/seam_backends.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Both constants exist for their side effects while the program loads. Objects in one source file
// are initialised in order of definition, so the library is started before the setting override
// below runs, and both come before the first test.
const bool kStarted = bp_test_start_library();
// Asynchronous requests are refused unless setting 162 allows them.
const bool kLimit = (vd_store_override_setting(162, 4), true);

// The bytes follow from the seed, so a failing comparison can be repeated. One generator output is
// used per byte, keeping its low 8 bits.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A back end, with the check data of each new stream noted.
int last_check_data = -1;
// File-wide state, because the replaced store_create is a plain function that has to find the real
// back end without being handed it. One fixture at a time uses these tables.
const bp_local_store_ops_t *noted_base = nullptr;
bp_local_stream_ops_t noting_streams;
bp_local_store_ops_t noting_ops;
// Runs in the server thread when a stream is created. The option is noted before the call is
// passed on, so it is recorded even when the back end refuses the stream. Read last_check_data
// only after the server has been joined.
error_stack_t *noting_create(void *session, const bp_stream_filter_options_t *filter,
                             const bp_store_options_t *options, void **stream) {
  last_check_data = options->check_data;
  return noted_base->streams->store_create(session, filter, options, stream);
}
// Copies both tables of the back end and swaps one entry, so the other operations go straight to
// the real store. The result points at file-wide tables, which outlive a handle opened on them,
// but the next call overwrites them.
const bp_local_store_ops_t *noting_store(const bp_local_store_ops_t *base) {
  noted_base = base;
  noting_streams = *base->streams;
  noting_streams.store_create = noting_create;
  noting_ops = *base;
  // The copied table still points at the back end's own stream operations. Without this line the
  // replaced store_create would not be reached.
  noting_ops.streams = &noting_streams;
  return &noting_ops;
}

// An ASSERT needs a function returning void and leaves just that function: after a failure here
// the calling test is marked as failed but carries on.
void put_u64(transact_t *tr, uint32_t ch, uint64_t v) { ASSERT_EQ(tr_write_u64(tr, ch, v), nullptr); }
void put_u32(transact_t *tr, uint32_t ch, uint32_t v) { ASSERT_EQ(tr_write_u32(tr, ch, v), nullptr); }
// Bytes and EOC; an empty vector still ends the channel.
void put_eoc(transact_t *tr, uint32_t ch, const std::vector<uint8_t> &v) {
  // data() of an empty vector may be null, so a real address is passed along with the length 0.
  static const uint8_t none = 0;
  tr_write_bytes_eoc(tr, ch, v.empty() ? &none : v.data(), v.size());
}
// Writes a 4-byte length and then the characters, with no end of channel, so later commands can
// use the same channel. Flushing is left to the caller.
void put_rope(transact_t *tr, uint32_t ch, const std::string &s) {
  put_u32(tr, ch, static_cast<uint32_t>(s.size()));
  tr_write_bytes(tr, ch, s.data(), s.size());
}

// The fixture gives each test a fresh store, session, segment registry and connection. The usual
// round is serve(), then the client half or hand-written channel bytes, then pair.join(), which
// waits for the server thread and returns the server function's result. Join before the next
// serve(), since both transactions share the connection.
class StreamTest : public ::testing::TestWithParam<seam_backend_t> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bp-stream-XXXXXX";
    dir = mkdtemp(tmpl);
    // The limit of 4 is put in the store's settings before the handle is opened below.
    // AsynchronousRetrieve depends on it: three requests pass and five are refused.
    SEAM_OK(seam_create(GetParam(), dir,
                        [](bp_settings_t *s) { bp_settings_set(s, BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT, 4); }));
    // Opened through the noting table but with the back end's own context, so store_create can be
    // observed while the data go to the real store.
    ASSERT_EQ(bp_handle_open_local(noting_store(GetParam().ops), GetParam().context, dir.c_str(), 0, &handle), nullptr);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
    registry = bp_segment_registry_create();
    access = bp_server_access_t{&bp_segment_registry_ops, registry, nullptr};
    rope_t *names = bp_server_features_local_names();
    features = bp_server_features_create(nullptr, 0, names);
    rope_destroy(names);
    ASSERT_TRUE(pair.ok());
    // The scripts write to channels up to 20, so 16 would not be enough. SixteenChannels lowers
    // the count on purpose.
    channels(32);
  }
  void TearDown() override {
    // Join first: the server thread uses the session and the registry, which are destroyed below.
    // The session in turn goes before the handle it was made from.
    pair.join();
    bp_server_features_destroy(features);
    es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
    bp_segment_registry_destroy(registry);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
  // Both ends are set together, so the halves agree on which commands the connection can carry. A
  // rebuilt pair needs this call again.
  void channels(uint32_t n) {
    tr_set_channel_count(pair.client, n);
    tr_set_channel_count(pair.server, n);
  }
  // The server thread keeps running after this returns. That is why the policy is a member, passed
  // by address, and the compression is captured by value. Changing the policy while a server is
  // still running would be a race.
  void serve(bool shm = true, bool check_data = false, uint32_t compression = 0) {
    policy = {shm, "/bp-stream-test", check_data};
    pair.serve([this, compression](transact_t *tr) {
      return bp_trans_stream_server_policy(tr, nullptr, session, &access, compression, &policy);
    });
  }
  // Holds the client end as it is at the time of the call, so ask for a new one after the pair has
  // been rebuilt.
  bp_trans_stream_client_t client() {
    return {pair.client, features, bp_handle_get_settings(handle), 0};
  }
  uint32_t width() { return static_cast<uint32_t>(bp_session_handle_get_tag_width(session)); }
  // A stored BLOB of the bytes, through the two halves.
  std::vector<uint8_t> store(const std::vector<uint8_t> &data, bool check_data = false) {
    serve(true, check_data);
    bp_trans_stream_client_t c = client();
    bp_transaction_stream_t *s = nullptr;
    std::vector<uint8_t> tag(width());
    // EXPECT and not ASSERT, since this function returns a value. The arguments 1, 1 with no tag
    // create a BLOB; readers in this file pass 0, 0 and a tag.
    EXPECT_EQ(bp_client_open_stream(&c, 1, 1, nullptr, nullptr, 0, nullptr, nullptr, &s), nullptr);
    EXPECT_EQ(bp_trans_stream_write(s, data.data(), data.size()), nullptr);
    // The finish fills in the tag and completes the BLOB. The stream is destroyed before the join,
    // and the result 0 shows that the connection can take another transaction.
    EXPECT_EQ(bp_trans_stream_finish(s, tag.data()), nullptr);
    bp_trans_stream_destroy(s, nullptr);
    EXPECT_EQ(pair.join(), 0);
    return tag;
  }
  // The scripted client's ending: the server's error (code, or 0), EOT.
  int32_t server_verdict() {
    // The order matters: take in all that the server sends, read its error, answer with EOT unless
    // one has gone out already, then end the transaction. The client end can then start another
    // one if the server kept the connection.
    tr_receive_until_eot(pair.client);
    error_stack_t *e = bp_trans_read_error_stack(pair.client, 0, 1);
    int32_t code = e == nullptr ? 0 : es_get_code(e);
    // The text is copied before the error stack is freed, because callers print it when a check
    // fails.
    last = proto_messages(e);
    es_free(e);
    if (!pair.client->eot_sent) tr_send_eot(pair.client);
    tr_end(pair.client);
    return code;
  }

  std::string dir, last;
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
  void *registry = nullptr;
  bp_server_access_t access{};
  bp_server_features_t *features = nullptr;
  bp_stream_shm_policy_t policy{};
  ProtoPair pair;
};

// A virtual server that compares data turns check data on for every store;
// otherwise the client's choice (off by default) stands.
TEST_P(StreamTest, VirtualServerCheckDataForcesComparison) {
  for (bool forced : {false, true}) {
    // Reset to a value that is neither answer, so a round in which store_create was not reached
    // cannot pass on the previous round's value. store() joins the server before the check reads
    // it.
    last_check_data = -1;
    store(random_bytes(3000, 5), forced);
    EXPECT_EQ(last_check_data, forced ? 1 : 0);
  }
}

// The opening words, scripted: what the server makes of each.
TEST_P(StreamTest, OpeningTable) {
  std::vector<uint8_t> tag = store(random_bytes(1000, 1));
  struct Case {
    // A row's code is the error expected from the server, 0 for none and -1 where it depends on
    // the back end. Its result is what join() returns, 2 meaning that the server gave up the
    // connection.
    const char *name, *mode, *access, *check;
    std::vector<uint8_t> filter, shift;
    bool with_tag;
    int32_t code;
    int result;
  } cases[] = {
      {"ReadWrite creates", "CreateBLOB", "ReadWrite", "DontCheckData", {0, 0, 0, 1}, {0, 0}, false, 0, 0},
      {"empty channel 9 is mode 1", "CreateBLOB", "WriteOnly", "CheckData", {}, {0, 0}, false, 0, 0},
      {"three bytes on channel 9", "CreateBLOB", "WriteOnly", "CheckData", {0, 0, 1}, {0, 0}, false, 10021, 2},
      {"filter mode 3 served", "CreateBLOB", "WriteOnly", "CheckData", {0, 0, 0, 3}, {0, 0}, false, 0, 0},
      // Served as the back end serves it: the simple store refuses it (7).
      {"filter mode 2", "CreateBLOB", "WriteOnly", "CheckData", {0, 0, 0, 2}, {0, 0}, false, -1, 0},
      {"no shift", "CreateBLOB", "WriteOnly", "CheckData", {}, {}, false, 10021, 2},
      {"unknown check setting", "CreateBLOB", "WriteOnly", "Maybe", {}, {0, 0}, false, 10021, 2},
      {"open with access 1", "OpenBLOB", "ReadWrite", "", {}, {}, true, 7, 2},
      {"create read-only", "CreateBLOB", "ReadOnly", "", {}, {}, false, 7, 2},
      {"unknown mode", "AppendBLOB", "ReadOnly", "", {}, {}, true, 7, 2},
      {"unknown access", "OpenBLOB", "Sideways", "", {}, {}, true, 7, 2},
      {"open reads", "OpenBLOB", "ReadOnly", "", {}, {}, true, 0, 0},
  };
  for (const Case &c : cases) {
    serve();
    transact_t *tr = pair.client;
    tr_write_str_eoc(tr, 0, "StreamBLOB");
    tr_write_str_eoc(tr, 1, c.mode);
    tr_write_str_eoc(tr, 13, "No");
    tr_write_str_eoc(tr, 2, c.access);
    // The channels for check data, filter and shift go with a create alone. Other modes, the
    // unknown one included, send the stored tag on channel 5.
    if (std::string(c.mode) == "CreateBLOB") {
      tr_write_str_eoc(tr, 3, c.check);
      put_eoc(tr, 9, c.filter);
      tr_write_str_eoc(tr, 10, "No");
      tr_write_str_eoc(tr, 11, "No");
      tr_write_str_eoc(tr, 16, "No");
      put_eoc(tr, 4, c.shift);
    } else if (c.with_tag) {
      tr_write_bytes_eoc(tr, 5, tag.data(), tag.size());
    }
    // The finish command is sent without waiting for an answer to the opening. An accepted row
    // therefore runs to its end with no data moved, and a refused row still gives its error to
    // server_verdict().
    ASSERT_EQ(tr_write_u8(tr, 6, 5), nullptr);  // finish
    tr_flush_channel_raise(tr, 6);
    // Reads as three cases: a fixed code from the table, ES_CODE_NOT_SUPPORTED for a -1 row on
    // vd_store_ops, and 0 for a -1 row on another back end.
    const int32_t code = c.code >= 0 ? c.code : GetParam().ops == &vd_store_ops ? ES_CODE_NOT_SUPPORTED : 0;
    EXPECT_EQ(server_verdict(), code) << c.name << " " << last;
    EXPECT_EQ(pair.join(), c.result) << c.name;
    if (c.result == 2) {  // the server drops such a connection: start over
      // Rebuilds the connection in place. The server thread was joined above, and the new object
      // must follow the destructor at once because the fixture will destroy the member again. The
      // new ends also need their channel count.
      pair.~ProtoPair();
      new (&pair) ProtoPair();
      ASSERT_TRUE(pair.ok());
      channels(32);
    }
  }
}

// Commands on 16 channels: no skip compaction, no ranges, no asynchronous
// requests, and a segment read of type 1 without channel 19.
TEST_P(StreamTest, SixteenChannels) {
  std::vector<uint8_t> tag = store(random_bytes(5000, 2));
  // The BLOB is stored with 32 channels first. Only the transactions after this line run with 16.
  channels(16);
  bp_trans_stream_client_t c = client();
  bp_stream_filter_options_t filter;
  bp_store_options_t options;
  bp_stream_filter_options_init(&filter);
  bp_store_options_init(&options);
  options.skip_compaction = 1;
  bp_transaction_stream_t *s = nullptr;
  // No server is running here: the client half refuses skip_compaction by itself, before it writes
  // anything. The same options without it are accepted further down.
  error_stack_t *e = bp_client_open_stream(&c, 1, 1, &filter, &options, 0, nullptr, nullptr, &s);
  EXPECT_EQ(es_get_code(e), 7);
  es_free(e);
  EXPECT_EQ(pair.client->channels[0].bytes_written, 0u);  // nothing was sent
  serve();
  options.skip_compaction = 0;
  ASSERT_EQ(bp_client_open_stream(&c, 1, 1, &filter, &options, 0, nullptr, nullptr, &s), nullptr);
  uint64_t count = 0;
  bool corrupt = false;
  // Refused in the client half with nothing sent, so the stream is still in step and the command
  // can be written by hand next.
  e = bp_trans_stream_write_blob(s, tag.data(), width(), false, 0, 10, &count, &corrupt);
  EXPECT_EQ(es_get_code(e), 7);
  es_free(e);
  // The server refuses command 10 too when a client sends it anyway.
  ASSERT_EQ(tr_write_u8(pair.client, 6, 10), nullptr);
  EXPECT_EQ(server_verdict(), 7) << last;
  // server_verdict() has already ended this transaction, so the stream is marked closed and
  // destroying it has no close left to exchange with the server.
  s->closed = true;
  bp_trans_stream_destroy(s, nullptr);
  // A refused command ends the transaction but not the connection: the result is 0, and the next
  // serve() uses the same pair.
  EXPECT_EQ(pair.join(), 0);
  serve();
  ASSERT_EQ(bp_client_open_stream(&c, 0, 0, nullptr, nullptr, 0, tag.data(), nullptr, &s), nullptr);
  bp_retrieve_stream_request_t *r = bp_retrieve_stream_request_create(bp_stream_buffer_alloc(10), 0, 10);
  e = bp_trans_stream_async_request(s, &r, 1);
  EXPECT_EQ(es_get_code(e), 7);
  es_free(e);
  // A refused request leaves the request and its buffer with the caller. The buffer goes first
  // because it is reached through the request.
  bp_stream_buffer_destroy(r->buffer, nullptr);
  bp_retrieve_stream_request_destroy(r);
  ASSERT_EQ(tr_write_u8(pair.client, 6, 13), nullptr);
  EXPECT_EQ(server_verdict(), 7) << last;
  s->closed = true;
  bp_trans_stream_destroy(s, nullptr);
  EXPECT_EQ(pair.join(), 0);
}

// Reads and writes through shared memory; the registry's answers to a
// release; segment ranges out of bounds and refused names.
TEST_P(StreamTest, SharedMemory) {
  std::vector<uint8_t> data = random_bytes(100000, 3);
  rope_t *name = rope_create_str(nullptr);
  // The rope receives the full name of the segment. That name is what the client sends, and it has
  // to fit the prefix in the server's policy.
  ASSERT_EQ(rs_shared_memory_create("bp-stream-test", 65536, 0600, name), nullptr);
  shared_memory_t *mine = nullptr;
  ASSERT_EQ(rs_shared_memory_open(name, 1, PROT_READ | PROT_WRITE, &mine), nullptr);
  std::string seg = rope_str(name);
  uint8_t *p = static_cast<uint8_t *>(rs_shared_memory_address(mine));
  serve();
  bp_trans_stream_client_t c = client();
  bp_transaction_stream_t *s = nullptr;
  ASSERT_EQ(bp_client_open_stream(&c, 1, 1, nullptr, nullptr, 0, nullptr, nullptr, &s), nullptr);
  // The 100000 bytes do not fit the 65536 byte segment, so they go in two halves at offset 100,
  // ending at 50100. The second half overwrites the first, so the server must have taken the bytes
  // by the time a write returns.
  for (size_t at = 0; at < data.size(); at += 50000) {
    memcpy(p + 100, data.data() + at, 50000);
    ASSERT_EQ(bp_trans_stream_write_shared_memory(s, seg.c_str(), 1, 100, 50000), nullptr);
  }
  // Two writes through the same segment leave one reference, not two.
  EXPECT_EQ(bp_segment_registry_references(registry, seg.c_str()), 1u);
  // Another holder: the release answers BusyBusy, then Complete, then NotFound.
  shared_memory_t *held = nullptr;
  // The test itself becomes the second holder. The client's release is refused until the test lets
  // go through bp_server_access_release_segment; after that the same call succeeds. Neither
  // refusal closes the stream, which is finished normally below.
  ASSERT_EQ(bp_server_access_map_segment(&access, name, 1, &held), nullptr);
  error_stack_t *e = bp_trans_stream_release_shared_memory(s, seg.c_str());
  EXPECT_EQ(es_get_code(e), 10019) << proto_messages(e);
  es_free(e);
  bp_server_access_release_segment(&access, name);
  EXPECT_EQ(bp_trans_stream_release_shared_memory(s, seg.c_str()), nullptr);
  e = bp_trans_stream_release_shared_memory(s, seg.c_str());
  EXPECT_EQ(es_get_code(e), 50005) << proto_messages(e);
  es_free(e);
  std::vector<uint8_t> tag(width());
  ASSERT_EQ(bp_trans_stream_finish(s, tag.data()), nullptr);
  bp_trans_stream_destroy(s, nullptr);
  EXPECT_EQ(pair.join(), 0);

  serve();
  ASSERT_EQ(bp_client_open_stream(&c, 0, 0, nullptr, nullptr, 1, tag.data(), nullptr, &s), nullptr);
  uint64_t count = 0;
  // Reads bytes 33333 to 73332, across the 50000 boundary between the two writes, into the segment
  // at offset 7. This checks both halves and both offsets.
  ASSERT_EQ(bp_trans_stream_seek(s, 33333), nullptr);
  ASSERT_EQ(bp_trans_stream_read_shared_memory(s, seg.c_str(), 1, 7, 40000, &count), nullptr);
  EXPECT_EQ(count, 40000u);
  EXPECT_EQ(0, memcmp(p + 7, data.data() + 33333, 40000));
  // offset + n past the segment (also by wrapping) drops the connection.
  ASSERT_EQ(tr_write_u8(pair.client, 6, 7), nullptr);
  put_u32(pair.client, 19, 1);
  // The offset is 2^64 - 1 and the length 2, so their 64-bit sum wraps to 1. A bounds check on the
  // sum alone would let it through.
  put_u64(pair.client, 12, ~0ull);
  put_u64(pair.client, 7, 2);
  put_rope(pair.client, 8, seg);
  tr_flush_channel_raise(pair.client, 8);
  EXPECT_EQ(pair.join(), 2);
  s->closed = true;
  bp_trans_stream_destroy(s, nullptr);
  pair.~ProtoPair();
  new (&pair) ProtoPair();
  ASSERT_TRUE(pair.ok());
  channels(32);

  // A client not on this host, and names outside the prefix, are refused.
  struct Case {
    // The first row has a valid name but a policy that forbids shared memory. The other rows allow
    // it, so there the name is the reason for the refusal.
    bool allowed;
    std::string name;
  } refused[] = {{false, seg}, {true, "/other"}, {true, "/bp-stream-test/../x"}, {true, "/bp-stream-test"}};
  for (const Case &r : refused) {
    serve(r.allowed);
    // The pair was rebuilt above, so the earlier client value must not be used again.
    c = client();
    ASSERT_EQ(bp_client_open_stream(&c, 0, 0, nullptr, nullptr, 1, tag.data(), nullptr, &s), nullptr);
    e = bp_trans_stream_read_shared_memory(s, r.name.c_str(), 1, 0, 10, &count);
    EXPECT_NE(e, nullptr) << r.name;
    EXPECT_TRUE(bp_trans_stream_is_closed(s));
    es_free(e);
    bp_trans_stream_destroy(s, nullptr);
    // Unlike the out-of-range offset above, a refused segment closes the stream but keeps the
    // connection, so the next row can use the same pair.
    EXPECT_EQ(pair.join(), 0);
  }
  es_free(rs_shared_memory_remove(mine));
  rs_shared_memory_destroy(mine);
  rope_destroy(name);
}

// Asynchronous requests: results in any order matching the BLOB, cancel,
// and records the server must refuse before any buffer exists.
TEST_P(StreamTest, AsynchronousRetrieve) {
  std::vector<uint8_t> data = random_bytes(300000, 4);
  std::vector<uint8_t> tag = store(data);
  serve();
  bp_trans_stream_client_t c = client();
  bp_transaction_stream_t *s = nullptr;
  ASSERT_EQ(bp_client_open_stream(&c, 0, 0, nullptr, nullptr, 1, tag.data(), nullptr, &s), nullptr);
  std::vector<bp_retrieve_stream_request_t *> rs;
  // The first two ranges overlap, and the third starts 10 bytes before the end of the BLOB. Buffer
  // offset 100 plus 19000 bytes stays within the 20000 allocated.
  for (uint64_t at : {0ull, 12345ull, 299990ull}) {
    bp_stream_buffer_t *b = bp_stream_buffer_alloc(20000);
    bp_stream_buffer_set_offset(b, 100);
    rs.push_back(bp_retrieve_stream_request_create(b, at, 19000));
  }
  error_stack_t *e = bp_trans_stream_async_request(s, rs.data(), rs.size());
  ASSERT_EQ(e, nullptr) << proto_messages(e);
  for (size_t i = 0; i < rs.size(); ++i) {
    bp_retrieve_stream_request_t *r = nullptr;
    // Results need not come in the order of the requests, so the checks below go by the returned
    // blob_offset and not by i.
    e = bp_trans_stream_async_result(s, 0xFFFFFFFFu, nullptr, &r);
    ASSERT_EQ(e, nullptr) << proto_messages(e);
    ASSERT_EQ(r->error, nullptr);
    // For the request at 299990 this is min(19000, 10) = 10; the other two are filled completely.
    EXPECT_EQ(r->result, std::min<uint64_t>(19000, data.size() - r->blob_offset));
    void *address = nullptr;
    ASSERT_EQ(bp_stream_buffer_map(r->buffer, &address), nullptr);
    EXPECT_EQ(0, memcmp(address, data.data() + r->blob_offset, r->result));
    bp_stream_buffer_destroy(r->buffer, nullptr);
    bp_retrieve_stream_request_destroy(r);
  }
  // Nothing outstanding: an error, not an endless wait.
  bp_retrieve_stream_request_t *none = nullptr;
  e = bp_trans_stream_async_result(s, 0xFFFFFFFFu, nullptr, &none);
  EXPECT_EQ(es_get_code(e), 8);
  es_free(e);
  // An unknown token gives error 8 and leaves the stream open, as the commands that follow show.
  e = bp_trans_stream_async_cancel(s, 12345);
  EXPECT_EQ(es_get_code(e), 8);
  es_free(e);
  // Over the limit of 4: the whole command is refused.
  rs.clear();
  for (int i = 0; i < 5; ++i) rs.push_back(bp_retrieve_stream_request_create(bp_stream_buffer_alloc(10), 0, 10));
  e = bp_trans_stream_async_request(s, rs.data(), rs.size());
  EXPECT_EQ(es_get_code(e), 10009) << proto_messages(e);
  es_free(e);
  for (auto *r : rs) {
    // A token still 0 shows that none was handed out, not even to the first four requests, which
    // would have been within the limit. The test still owns the requests and buffers and frees
    // them.
    EXPECT_EQ(r->token, 0u);
    bp_stream_buffer_destroy(r->buffer, nullptr);
    bp_retrieve_stream_request_destroy(r);
  }
  // Records refused with error 8: a token, and values beyond 32 bits or the buffer.
  struct Bad {
    const char *name;
    // In "past the buffer" 95 + 10 = 105 exceeds 100. In "offset wraps" the offset is 2^64 - 4,
    // and adding 10 gives 6, which looks small enough unless the overflow is noticed.
    uint64_t buffer_length, buffer_offset, length, token;
  } bad[] = {
      {"token", 100, 0, 10, 7},
      {"length over 32 bits", 1ull << 32, 0, 10, 0},
      {"past the buffer", 100, 95, 10, 0},
      {"offset wraps", 100, ~0ull - 3, 10, 0},
      {"zero buffer", 0, 0, 0, 0},
  };
  for (const Bad &b : bad) {
    transact_t *tr = pair.client;
    ASSERT_EQ(tr_write_u8(tr, 6, 13), nullptr);
    put_u32(tr, 20, 1);
    uint8_t rec[64];
    // The leading 60 counts the bytes after itself: a 4-byte type, six 8-byte fields and two
    // 4-byte ones, 4 + 48 + 8. With the prefix the record is 64 bytes.
    en_store_be32(rec, 60);
    en_store_be32(rec + 4, BP_STREAM_BUFFER_NORMAL);
    en_store_be64(rec + 8, b.buffer_length);
    en_store_be64(rec + 16, b.buffer_offset);
    en_store_be64(rec + 24, 0);
    en_store_be64(rec + 32, b.length);
    en_store_be64(rec + 40, b.token);
    en_store_be64(rec + 48, 0);
    en_store_be32(rec + 56, 4);
    en_store_be32(rec + 60, 0);
    tr_write_bytes(tr, 20, rec, 64);
    tr_flush_channel_raise(tr, 20);
    // Starts at 1 so that the 0 must come from the server. The reply is a count of accepted
    // requests followed by an error record; reading both keeps the channel in step for the next
    // row on the same stream.
    uint32_t n = 1;
    ASSERT_EQ(tr_read_u32(tr, 8, &n), nullptr);
    EXPECT_EQ(n, 0u) << b.name;
    error_stack_t *server = nullptr;
    ASSERT_EQ(bp_trans_read_error_record(tr, 8, &server), nullptr);
    EXPECT_EQ(es_get_code(server), 8) << b.name << proto_messages(server);
    es_free(server);
  }
  ASSERT_EQ(bp_trans_stream_finish(s, nullptr), nullptr);
  bp_trans_stream_destroy(s, nullptr);
  EXPECT_EQ(pair.join(), 0);
}

// Reads at the end, close abandoning, writes ending short, StoreParsedTag.
// With a compressing link the server compresses the next reply of an
// in-order reader ahead from the bytes its stream holds: whatever the
// client does next (a read of another length, a seek, a read into a
// segment, reads at the end) it gets the bytes at its own position.
TEST_P(StreamTest, ReadsWhileTheNextReplyIsCompressedAhead) {
  const uint64_t k = 65536;
  std::vector<uint8_t> data = random_bytes(40 * k + 1000, 9);
  // Fills blocks 0, 3, 6 up to 39 of 64 KiB with a single value, the block's own number. Data
  // taken from a wrong position therefore differ even in the compressible parts.
  for (size_t i = 0; i < data.size(); i += 3 * k)  // compressible stretches too
    std::fill(data.begin() + i, data.begin() + std::min(data.size(), i + k), uint8_t(i / k));
  std::vector<uint8_t> tag = store(data);
  rope_t *name = rope_create_str(nullptr);
  ASSERT_EQ(rs_shared_memory_create("bp-stream-test-ahead", k, 0600, name), nullptr);
  shared_memory_t *mine = nullptr;
  ASSERT_EQ(rs_shared_memory_open(name, 1, PROT_READ | PROT_WRITE, &mine), nullptr);
  const uint8_t *segment = static_cast<const uint8_t *>(rs_shared_memory_address(mine));
  struct Step {
    char op;  // r read, s seek, m read into the segment
    uint64_t value;
  };
  // Reads of two parcels and more (the link's parcels hold 4 k).
  const std::vector<Step> steps = {
      {'r', 8 * k}, {'r', 8 * k}, {'r', 8 * k - 1}, {'r', 8 * k}, {'s', 10},     {'r', 8 * k},
      {'r', 8 * k}, {'m', 5000},  {'r', 8 * k},     {'r', 9 * k}, {'r', 8 * k},  {'s', 0},
      {'r', 8 * k}, {'s', 0},     {'r', 8 * k},     {'s', 30 * k}, {'r', 8 * k}, {'r', 8 * k},
      {'r', 8 * k}};
  // Workers are set on the server end before its thread starts, and set back to 0 after the join.
  // Compression is named on both sides, in serve() and in the client.
  tr_set_compression_workers(pair.server, 3);
  serve(true, false, COMPRESS_LZ_JB);
  bp_trans_stream_client_t c = client();
  c.compression = COMPRESS_LZ_JB;
  bp_transaction_stream_t *s = nullptr;
  ASSERT_EQ(bp_client_open_stream(&c, 0, 0, nullptr, nullptr, 1, tag.data(), nullptr, &s), nullptr);
  std::vector<uint8_t> buf(9 * k);
  uint64_t at = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &step = steps[i];
    // The position stays within the BLOB, so the subtraction cannot wrap. The read after the 9 k
    // one starts at 33 k + 5010 and gets 454742 bytes instead of 524288. After the seek to 30 k
    // the reads get 8 k, then 132072, then 0 bytes.
    uint64_t count = 0, want = std::min<uint64_t>(step.value, data.size() - at);
    if (step.op == 's') {
      ASSERT_EQ(bp_trans_stream_seek(s, step.value), nullptr);
      at = step.value;
      continue;
    }
    if (step.op == 'm') {
      ASSERT_EQ(bp_trans_stream_read_shared_memory(s, rope_str(name), 1, 0, step.value, &count), nullptr);
      ASSERT_EQ(count, want) << i;
      EXPECT_EQ(0, memcmp(segment, data.data() + at, count)) << i;
    } else {
      ASSERT_EQ(bp_trans_stream_read(s, buf.data(), step.value, &count), nullptr);
      ASSERT_EQ(count, want) << i;
      EXPECT_EQ(0, memcmp(buf.data(), data.data() + at, count)) << i;
    }
    at += count;
    // The client half's own position must follow what was really delivered, short reads and
    // segment reads included.
    EXPECT_EQ(bp_trans_stream_tell(s), at) << i;
  }
  ASSERT_EQ(bp_trans_stream_finish(s, nullptr), nullptr);
  bp_trans_stream_destroy(s, nullptr);
  EXPECT_EQ(pair.join(), 0);
  tr_set_compression_workers(pair.server, 0);
  es_free(rs_shared_memory_remove(mine));
  rs_shared_memory_destroy(mine);
  rope_destroy(name);
}

// Several transactions share one connection, which works because each ends with result 0. The
// short tag at the end makes the server drop it and so has to come last.
TEST_P(StreamTest, CommandEdges) {
  std::vector<uint8_t> tag = store(random_bytes(4000, 5));
  serve();
  bp_trans_stream_client_t c = client();
  bp_transaction_stream_t *s = nullptr;
  ASSERT_EQ(bp_client_open_stream(&c, 0, 0, nullptr, nullptr, 1, tag.data(), nullptr, &s), nullptr);
  // A seek to exactly the length is allowed. The read after it succeeds with count 0, and count
  // starts at 9 so that the 0 must have been written.
  ASSERT_EQ(bp_trans_stream_seek(s, 4000), nullptr);
  uint64_t count = 9;
  uint8_t buf[16];
  ASSERT_EQ(bp_trans_stream_read(s, buf, sizeof buf, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(pair.client->channels[3].bytes_written, 0u);
  EXPECT_EQ(tr_channel_available(pair.client, 3), 0u);
  ASSERT_EQ(bp_trans_stream_close(s), nullptr);
  bp_trans_stream_destroy(s, nullptr);
  EXPECT_EQ(pair.join(), 0);

  // Close abandons the BLOB: it does not exist afterwards.
  serve();
  ASSERT_EQ(bp_client_open_stream(&c, 1, 1, nullptr, nullptr, 0, nullptr, nullptr, &s), nullptr);
  std::vector<uint8_t> other = random_bytes(3000, 6), other_tag(width());
  ASSERT_EQ(bp_trans_stream_write(s, other.data(), other.size()), nullptr);
  // The tag is asked for before the close, while the stream is open, so that the query below can
  // look for the abandoned BLOB.
  ASSERT_EQ(bp_trans_stream_get_tag(s, other_tag.data()), nullptr);
  ASSERT_EQ(bp_trans_stream_close(s), nullptr);
  bp_trans_stream_destroy(s, nullptr);
  EXPECT_EQ(pair.join(), 0);
  // Starts as true, so the false expected below has to come from the query.
  bool exists = true;
  uint64_t length = 0;
  ASSERT_EQ(bp_handle_query_blob_length(session, nullptr, other_tag.data(), width(), &exists, &length), nullptr);
  EXPECT_FALSE(exists);

  // Channel 8 ending short of the announced length without EOT: an error.
  serve();
  ASSERT_EQ(bp_client_open_stream(&c, 1, 1, nullptr, nullptr, 0, nullptr, nullptr, &s), nullptr);
  // Command 2 announces 1000 bytes on channel 7, but channel 8 ends after 10. The server reports
  // an error and still keeps the connection.
  ASSERT_EQ(tr_write_u8(pair.client, 6, 2), nullptr);
  put_u64(pair.client, 7, 1000);
  tr_write_bytes_eoc(pair.client, 8, buf, 10);
  EXPECT_EQ(server_verdict(), 10021) << last;
  s->closed = true;
  bp_trans_stream_destroy(s, nullptr);
  EXPECT_EQ(pair.join(), 0);

  // StoreParsedTag: count 0 and 2; a tag one byte short ends without a record.
  bp_operation_statistics_t stats;
  for (uint32_t add : {0u, 2u}) {
    pair.serve([this](transact_t *tr) { return bp_trans_store_parsed_tag_server(tr, nullptr, session); });
    EXPECT_EQ(bp_trans_store_parsed_tag_client(&c, tag.data(), width(), add, false, &stats), nullptr);
    EXPECT_EQ(stats.valid, add != 0 ? 1u : 0u);
    // For a 4000 byte BLOB, adding 2 references counts as 8000 input bytes and adding 0 as none.
    EXPECT_EQ(stats.input_bytes, add * 4000u);
    EXPECT_EQ(pair.join(), 0);
  }
  uint32_t refs = 0, v[4];
  ASSERT_EQ(bp_handle_query_blob(session, nullptr, tag.data(), width(), &refs, &length, &v[0], &v[1], &v[2], &v[3]),
            nullptr);
  // One reference from storing the BLOB, none from the first StoreParsedTag and two from the
  // second.
  EXPECT_EQ(refs, 3u);
  pair.serve([this](transact_t *tr) { return bp_trans_store_parsed_tag_server(tr, nullptr, session); });
  error_stack_t *e = bp_trans_store_parsed_tag_client(&c, tag.data(), width() - 1, 1, false, &stats);
  EXPECT_EQ(es_get_code(e), 10021) << proto_messages(e);
  es_free(e);
  EXPECT_EQ(pair.join(), 2);
}

// The client half against a scripted server: too much data, counts and
// tokens that do not add up; data that come after their count are still
// read.
TEST_P(StreamTest, ClientRefusesAScriptedServer) {
  // The tag matches no stored BLOB and needs none, since the scripted server waits for its bytes
  // without looking it up.
  std::vector<uint8_t> tag(width(), 7);
  struct Case {
    const char *name;
    // The kind picks both the server's script and the client call made against it. The code is the
    // error the client half must report, 0 for none, and count is what it must return.
    int kind;
    int32_t code;
    uint64_t count;
  } cases[] = {
      {"count above n", 0, 10021, 0},
      {"segment count above n", 1, 10021, 0},
      {"count 0 without an error", 2, 1, 0},
      {"result for a token never issued", 3, 8, 0},
      {"more data ahead of the count than it says", 4, 10021, 0},
      {"count ahead of its data", 5, 0, 10},
  };
  for (const Case &k : cases) {
    // Capturing by reference is sound here because the thread is joined before this round's
    // variables go out of scope.
    pair.serve([&](transact_t *tr) {
      // Waits for the whole tag, then answers the opening with a length of 1000, which the client
      // must report. The wait on channel 6 that follows holds the script back until the client's
      // command arrives.
      tr_wait_available(tr, 5, tag.size());
      uint8_t b[8];
      en_store_be64(b, 1000);
      tr_write_bytes(tr, 2, b, 8);
      tr_flush_channel_raise(tr, 2);
      tr_wait_available(tr, 6, 1);
      if (k.kind <= 1) {
        en_store_be64(b, 50);
        tr_write_bytes(tr, 3, b, 8);
        tr_write_bytes(tr, 2, b, 8);  // 50 bytes claimed for a read of 10
        tr_flush_channel_raise(tr, 2);
        tr_flush_channel_raise(tr, 3);
      } else if (k.kind == 4 || k.kind == 5) {
        // An ordinary read gets its count on channel 2 and its data on channel 3, and either may
        // arrive first. Kind 4 sends ten bytes and then a count of 6, which is refused; kind 5
        // sends the count 10 first and must succeed.
        en_store_be64(b, k.kind == 4 ? 6 : 10);
        if (k.kind == 5) tr_write_bytes(tr, 2, b, 8);
        if (k.kind == 5) tr_flush_channel_raise(tr, 2);
        tr_write_bytes(tr, 3, "0123456789", 10);
        tr_flush_channel_raise(tr, 3);
        if (k.kind == 4) tr_write_bytes(tr, 2, b, 8);
        if (k.kind == 4) tr_flush_channel_raise(tr, 2);
      } else if (k.kind == 2) {
        // No request is accepted and no reason is given. The client half must turn this into an
        // error of its own, code 1, and close the stream.
        en_store_be32(b, 0);
        tr_write_bytes(tr, 8, b, 4);
        es_free(bp_trans_write_error_record(tr, 8, nullptr));
        tr_flush_channel_raise(tr, 8);
      } else {
        // A well-formed result with ten data bytes, but for token 99, which the client did not
        // issue. The client must also take the data off channel 3, or they would be read as part
        // of a later answer.
        es_free(bp_trans_write_error_record(tr, 8, nullptr));
        bp_stream_buffer_t *buf = bp_stream_buffer_alloc(10);
        bp_retrieve_stream_request_t *r = bp_retrieve_stream_request_create(buf, 0, 10);
        r->token = 99;
        r->result = 10;
        es_free(bp_trans_write_retrieve_request(tr, 8, r));
        tr_write_bytes(tr, 3, "0123456789", 10);
        tr_flush_channel_raise(tr, 3);
        tr_flush_channel_raise(tr, 8);
        bp_stream_buffer_destroy(buf, nullptr);
        bp_retrieve_stream_request_destroy(r);
      }
      // A close that follows is answered with no error.
      tr_wait_available(tr, 6, 1);
      bp_trans_write_error_stack(tr, nullptr, 0, 1);
      tr_send_eot(tr);
      tr_receive_until_eot(tr);
      return 0;
    });
    bp_trans_stream_client_t c = client();
    bp_transaction_stream_t *s = nullptr;
    ASSERT_EQ(bp_client_open_stream(&c, 0, 0, nullptr, nullptr, 1, tag.data(), nullptr, &s), nullptr);
    EXPECT_EQ(bp_trans_stream_get_length(s), 1000u);
    uint8_t buf[10];
    uint64_t count = 0;
    error_stack_t *e = nullptr;
    bp_retrieve_stream_request_t *r = nullptr;
    if (k.kind == 0 || k.kind >= 4) e = bp_trans_stream_read(s, buf, 10, &count);
    if (k.kind == 1) e = bp_trans_stream_read_shared_memory(s, "/x", 1, 0, 10, &count);
    if (k.kind == 2) {
      r = bp_retrieve_stream_request_create(bp_stream_buffer_alloc(10), 0, 10);
      e = bp_trans_stream_async_request(s, &r, 1);
      EXPECT_TRUE(bp_trans_stream_is_closed(s)) << k.name;
      bp_stream_buffer_destroy(r->buffer, nullptr);
      bp_retrieve_stream_request_destroy(r);
    }
    if (k.kind == 3) {
      e = bp_trans_stream_async_result(s, 5, nullptr, &r);
      EXPECT_EQ(tr_channel_available(pair.client, 3), 0u) << "the data bytes are dropped";
    }
    EXPECT_EQ(e != nullptr ? es_get_code(e) : 0, k.code) << k.name << " " << proto_messages(e);
    EXPECT_EQ(count, k.count) << k.name;
    if (k.count > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), k.count), "0123456789");
    }
    es_free(e);
    // Some rows leave the stream open. Marking it closed lets it be destroyed without an exchange
    // with a script that has left the protocol.
    if (!bp_trans_stream_is_closed(s)) s->closed = true;
    bp_trans_stream_destroy(s, nullptr);
    // The script reads until the client's EOT before it returns, so this has to be sent before the
    // join or the test would wait forever.
    if (!pair.client->eot_sent) tr_send_eot(pair.client);
    pair.join();
    // After such a script the two ends need not agree on what has been read, so each row gets a
    // new connection.
    pair.~ProtoPair();
    new (&pair) ProtoPair();
    ASSERT_TRUE(pair.ok());
    channels(32);
  }
}

// Random command sequences and truncated openings against the server
// half, and random bytes into the record decoder: never a crash or hang.
TEST_P(StreamTest, RandomInputNeverStops) {
  // A real BLOB, so that rounds opening it with the full tag get past the opening and reach the
  // random commands.
  std::vector<uint8_t> tag = store(random_bytes(50000, 7));
  std::mt19937 rng(8);
  for (int round = 0; round < 60; ++round) {
    serve(rng() % 2 == 0);
    transact_t *tr = pair.client;
    bool create = rng() % 2 == 0;
    // Leaves out channels that OpeningTable sends, 9 and 13 among them, so the server also meets
    // openings with parts absent.
    tr_write_str_eoc(tr, 0, "StreamBLOB");
    tr_write_str_eoc(tr, 1, create ? "CreateBLOB" : "OpenBLOB");
    tr_write_str_eoc(tr, 2, create ? "WriteOnly" : "ReadOnly");
    if (create) {
      tr_write_str_eoc(tr, 3, "CheckData");
      tr_write_bytes_eoc(tr, 4, "\0\0", 2);
    } else {
      // About one opening in four carries a tag that is one byte short.
      tr_write_bytes_eoc(tr, 5, tag.data(), rng() % 4 == 0 ? tag.size() - 1 : tag.size());
    }
    int commands = static_cast<int>(rng() % 12);
    for (int i = 0; i < commands; ++i) {
      ASSERT_EQ(tr_write_u8(tr, 6, static_cast<uint8_t>(rng() % 17)), nullptr);
      int writes = static_cast<int>(rng() % 4);
      for (int w = 0; w < writes; ++w) {
        // Picks channels 7 to 20, the range on which the other tests send command arguments, while
        // the commands above run from 0 to 16.
        uint32_t ch = 7 + rng() % 14;
        std::vector<uint8_t> junk = random_bytes(rng() % 24, rng());
        // Purely random 64-bit numbers would nearly all be out of range. A value below 100000 is
        // near the BLOB's 50000 bytes, so some offsets and lengths pass the first checks and get
        // further.
        if (rng() % 3 == 0 && junk.size() >= 8) en_store_be64(junk.data(), rng() % 100000);
        if (junk.empty()) continue;
        tr_write_bytes(tr, ch, junk.data(), junk.size());
        tr_flush_channel_raise(tr, ch);
      }
    }
    // The EOT tells the server that no more input is coming, so a command waiting for arguments
    // can end. The server's output is then read to its end before the join.
    if (!tr->eot_sent) tr_send_eot(tr);
    tr_receive_until_eot(tr);
    tr_end(tr);
    int r = pair.join();
    // Which result comes back depends on where the junk broke the protocol. The point of the round
    // is that the server returns at all.
    EXPECT_TRUE(r == 0 || r == 2 || r == -1) << r;
    pair.~ProtoPair();
    new (&pair) ProtoPair();
    ASSERT_TRUE(pair.ok());
    channels(32);
  }
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes = random_bytes(rng() % 120, rng());
    // Half of the longer inputs get a valid type in front, and some a small number at byte 52, so
    // the decoder gets past its first fields. Byte 52 is where the record in AsynchronousRetrieve,
    // without its length prefix, holds its 4.
    if (bytes.size() >= 4 && rng() % 2) en_store_be32(bytes.data(), rng() % 2 ? BP_STREAM_BUFFER_SHARED : BP_STREAM_BUFFER_NORMAL);
    if (bytes.size() >= 60 && rng() % 2) en_store_be32(bytes.data() + 52, 1 + rng() % 3);
    bp_trans_retrieve_record_t record;
    error_stack_t *e = bp_trans_decode_retrieve_request(bytes.data(), bytes.size(), &record);
    // The record is not initialised above and its error is freed whatever the outcome, so the
    // decoder has to set that field when it fails too.
    es_free(e);
    es_free(record.error);
  }
}

// Runs the whole set of tests once for each back end that seam_backends() lists, with the back
// end's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, StreamTest, ::testing::ValuesIn(seam_backends()), seam_backend_name);

}  // namespace
