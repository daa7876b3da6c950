// StoreLocalBLOB and RetrieveLocalBLOB: the server halves on every seam
// back end with streams, in a thread, against the client halves or a
// scripted peer over loopback. Files round-trip byte for byte (whole,
// ranges, file offsets, truncation); what the policy refuses (another
// host, a path outside the directories, a link, "-", and the like) never
// touches a file; malformed requests follow the transaction's rules; a
// failed store answers a zero tag.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_local_file.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_retrieve.h"
#include "vuridodid/lib/proto/bp_trans_store.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/seam/seam_backends.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void spill(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<seam_backend_t> with_streams() {
  std::vector<seam_backend_t> out;
  for (const seam_backend_t &b : seam_backends())
    if (b.ops->streams != nullptr) out.push_back(b);
  return out;
}

// ---- scripted requests ------------------------------------------------------------------

typedef std::map<uint32_t, std::string> channels_t;

std::string u64(uint64_t v) {
  uint8_t b[8];
  en_store_be64(b, v);
  return std::string(reinterpret_cast<char *>(b), 8);
}

// The request's channels as they are sent, EOT, and what came back: the
// server's error code (0 none, 10021 no record) and channel 2's bytes.
int32_t scripted(transact_t *tr, const channels_t &request, std::string *tag) {
  for (const auto &c : request) tr_write_bytes(tr, c.first, c.second.data(), c.second.size());
  tr_send_eot(tr);
  tr_receive_until_eot(tr);
  error_stack_t *e = bp_trans_read_error_stack(tr, 0, 1);
  int32_t code = e != nullptr ? es_get_code(e) : 0;
  es_free(e);
  uint64_t n = tr_channel_available(tr, 2);
  tag->assign(n, '\0');
  if (n > 0) tr_channel_take(tr, 2, &(*tag)[0], n);
  tr_end(tr);
  return code;
}

class LocalBlob : public ::testing::TestWithParam<seam_backend_t> {
 protected:
  void SetUp() override {
    root = dir.path() + "/store";
    served = dir.path() + "/served";
    outside = dir.path() + "/outside";
    ASSERT_EQ(mkdir(served.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((served + "/sub").c_str(), 0700), 0);
    bp_settings_t *settings = bp_settings_create();
    if (GetParam().test_settings != nullptr) GetParam().test_settings(settings);
    SEAM_OK(GetParam().ops->admin->create(GetParam().context, root.c_str(), settings));
    bp_settings_destroy(settings);
    error_stack_t *e = bp_handle_open_local(GetParam().ops, GetParam().context, root.c_str(),
                                            BP_OPEN_RECOVER_FOREGROUND, &handle);
    ASSERT_EQ(e, nullptr) << seam_text(e);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
    rope_t *names = bp_server_features_local_names();
    features = bp_server_features_create(nullptr, 0, names);
    rope_destroy(names);
    directories[0] = served.c_str();
    policy = {true, directories, 1, false, root.c_str()};
    ASSERT_TRUE(pair().ok());
  }
  void TearDown() override {
    pair().join();
    bp_server_features_destroy(features);
    es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
  }
  uint32_t width() { return static_cast<uint32_t>(bp_session_handle_get_tag_width(session)); }
  bp_trans_stream_client_t client() { return {pair().client, features, bp_handle_get_settings(handle), 0}; }

  void serve_store() {
    pair().serve([this](transact_t *tr) {
      return bp_trans_store_local_blob_server(tr, log.log(), session, &policy, &bp_handle_local_file_ops);
    });
  }
  void serve_retrieve() {
    pair().serve([this](transact_t *tr) {
      return bp_trans_retrieve_local_blob_server(tr, log.log(), session, &policy, &bp_handle_local_file_ops);
    });
  }
  // The file stored through the two halves; the tag, or empty with *code.
  std::vector<uint8_t> store(const std::string &path, uint64_t offset = 0, uint64_t length = 0,
                             int32_t *code = nullptr, bool socket = false) {
    serve_store();
    bp_local_file_options_t file;
    bp_local_file_options_init(&file);
    file.file_name = path.c_str();
    file.file_offset = offset;
    file.length = length;
    file.socket_allowed = socket;
    bp_stream_filter_options_t filter;
    bp_stream_filter_options_init(&filter);
    bp_store_options_t options;
    bp_store_options_init(&options);
    std::vector<uint8_t> tag(width(), 0xEE);
    bp_trans_stream_client_t c = client();
    error_stack_t *e = bp_trans_store_local_blob_client(&c, &file, &filter, &options, tag.data(),
                                                        width(), &stats);
    EXPECT_EQ(pair().join(), 0);
    if (code != nullptr) {
      *code = e != nullptr ? es_get_code(e) : 0;
    } else {
      EXPECT_EQ(e, nullptr) << proto_messages(e);
    }
    last = proto_messages(e);
    if (e != nullptr) {
      EXPECT_EQ(tag, std::vector<uint8_t>(width(), 0)) << "a failed store leaves a zero tag";
      tag.clear();
    }
    es_free(e);
    return tag;
  }
  // The BLOB (or a range) retrieved into path; the error's code, 0 for none.
  int32_t retrieve(const std::vector<uint8_t> &tag, const std::string &path, bool range = false,
                   uint64_t blob_offset = 0, uint64_t length = 0, uint64_t file_offset = 0,
                   bool truncate = false, bool socket = false) {
    serve_retrieve();
    bp_local_file_options_t file;
    bp_local_file_options_init(&file);
    file.file_name = path.c_str();
    file.file_offset = file_offset;
    file.truncate = truncate;
    file.socket_allowed = socket;
    error_stack_t *e = bp_trans_retrieve_local_blob_client(pair().client, &file, tag.data(), width(),
                                                           range, blob_offset, length, true);
    EXPECT_EQ(pair().join(), 0);
    last = proto_messages(e);
    int32_t code = e != nullptr ? es_get_code(e) : 0;
    es_free(e);
    return code;
  }

  // One scripted request: base with change laid over it, against the
  // store's or the retrieve's server half; the server's error code, its
  // channel 2 in *reply. The half's result and what it logged are checked;
  // after a result of 2 the connection is replaced.
  int32_t scripted_case(bool store_half, const channels_t &base, const channels_t &change,
                        int result, const char *logged, std::string *reply) {
    channels_t request = base;
    for (const auto &ch : change) request[ch.first] = ch.second;
    if (store_half) serve_store();
    else serve_retrieve();
    int32_t code = scripted(pair().client, request, reply);
    EXPECT_EQ(pair().join(), result);
    if (logged != nullptr) {
      EXPECT_TRUE(log.has(logged)) << log.text();
    }
    if (result == 2) {
      pp.reset(new ProtoPair());
      EXPECT_TRUE(pair().ok());
    }
    return code;
  }

  bp_scratch_dir dir;
  std::string root, served, outside, last;
  const char *directories[1] = {nullptr};
  bp_local_file_policy_t policy{};
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
  bp_server_features_t *features = nullptr;
  bp_operation_statistics_t stats{};
  bp_captured_log log;
  std::unique_ptr<ProtoPair> pp{new ProtoPair()};
  ProtoPair &pair() { return *pp; }
};

// Whole files of several sizes in and out again; the statistics count the
// file's bytes.
TEST_P(LocalBlob, FilesRoundTrip) {
  for (size_t size : {size_t(0), size_t(1), size_t(70001), size_t(3 * 1048576 + 11)}) {
    SCOPED_TRACE(size);
    const std::string data = seam_random(size, static_cast<uint32_t>(size));
    const std::string in = served + "/sub/in", out = served + "/out";
    spill(in, data);
    std::vector<uint8_t> tag = store(in);
    ASSERT_EQ(tag.size(), width());
    EXPECT_TRUE(stats.valid);
    EXPECT_EQ(stats.input_bytes, size);
    bool found = false;
    std::vector<uint8_t> blob = bp_test_read_blob(session, tag, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(std::string(blob.begin(), blob.end()), data);
    ASSERT_EQ(retrieve(tag, out), 0) << last;
    EXPECT_EQ(slurp(out), data);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(out.c_str());
  }
}

// A range of a file stored; ranges retrieved at file offsets into a file
// that is there, with and without truncation, against a model of the file.
TEST_P(LocalBlob, RangesAndOffsets) {
  const std::string data = seam_random(200000, 7);
  const std::string in = served + "/in", out = served + "/out";
  spill(in, data);
  std::vector<uint8_t> tag = store(in, 1000, 150000);
  ASSERT_FALSE(tag.empty());
  const std::string blob = data.substr(1000, 150000);
  bool found = false;
  std::vector<uint8_t> whole = bp_test_read_blob(session, tag, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(std::string(whole.begin(), whole.end()), blob);

  struct Case {
    uint64_t blob_offset, length, file_offset;
    bool truncate;
  } cases[] = {
      {0, 150000, 0, false}, {333, 4096, 0, false}, {333, 4096, 70000, false},
      {149000, 5000, 10, false},  // cut at the BLOB's end
      {5, 100, 50, true},         // the longer file ends after what was written
      {0, 10, 130000, false},     // past the file's end: a hole of zeros before it
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.blob_offset * 1000 + c.file_offset);
    std::string model = seam_random(120000, 9);
    spill(out, model);
    ASSERT_EQ(retrieve(tag, out, true, c.blob_offset, c.length, c.file_offset, c.truncate), 0) << last;
    std::string piece = blob.substr(c.blob_offset, c.length);
    if (model.size() < c.file_offset + piece.size()) model.resize(c.file_offset + piece.size(), '\0');
    model.replace(c.file_offset, piece.size(), piece);
    if (c.truncate) model.resize(c.file_offset + piece.size());
    EXPECT_EQ(slurp(out), model);
  }
}

// What the policy refuses, for both transactions: no file read, made or
// changed, and the store answers a zero tag.
TEST_P(LocalBlob, RefusalsTable) {
  const std::string data = seam_random(5000, 3);
  spill(served + "/in", data);
  std::vector<uint8_t> tag = store(served + "/in");
  ASSERT_FALSE(tag.empty());
  // Links point at files with one name each, so that only the link rule
  // can refuse them.
  spill(outside + "/secret", "secret");
  spill(outside + "/linked", "linked");
  spill(outside + "/hardened", "hardened");
  ASSERT_EQ(symlink((outside + "/linked").c_str(), (served + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (served + "/dirlink").c_str()), 0);
  ASSERT_EQ(link((outside + "/hardened").c_str(), (served + "/hard").c_str()), 0);
  ASSERT_EQ(mkfifo((served + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((outside + "/made").c_str(), (served + "/dangling").c_str()), 0);
  struct Case {
    const char *what;
    std::string name;
    bool local_peer, socket, no_directories;
    int32_t code;
  } cases[] = {
      {"another host", served + "/in", false, false, false, 7},
      {"standard input or output", "-", true, false, false, 7},
      {"a socket allowed", served + "/in", true, true, false, 7},
      {"no directories configured", served + "/in", true, false, true, 7},
      {"a path outside", outside + "/secret", true, false, false, 8},
      {"a relative path", "served/in", true, false, false, 8},
      {"dot-dot out of the directory", served + "/../outside/secret", true, false, false, 8},
      {"the directory itself", served, true, false, false, 8},
      {"a link as the file", served + "/link", true, false, false, 8},
      {"a link on the way", served + "/dirlink/secret", true, false, false, 8},
      {"a dangling link", served + "/dangling", true, false, false, 8},
      {"a hard link", served + "/hard", true, false, false, 8},
      {"a pipe", served + "/fifo", true, false, false, 8},
      {"the store's own files", root + "/x", true, false, false, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    policy.local_peer = c.local_peer;
    policy.directory_count = c.no_directories ? 0 : 1;
    directories[0] = c.name.rfind(root, 0) == 0 ? dir.path().c_str() : served.c_str();
    int32_t code = 0;
    EXPECT_TRUE(store(c.name, 0, 0, &code, c.socket).empty());
    EXPECT_EQ(code, c.code) << last;
    EXPECT_EQ(retrieve(tag, c.name, false, 0, 0, 0, true, c.socket), c.code) << last;
    EXPECT_EQ(slurp(outside + "/secret"), "secret");
    EXPECT_EQ(slurp(outside + "/linked"), "linked");
    EXPECT_EQ(slurp(outside + "/hardened"), "hardened");
    EXPECT_FALSE(exists(outside + "/in"));
    EXPECT_FALSE(exists(outside + "/made"));
    EXPECT_FALSE(exists(root + "/x"));
  }
  // Under a second directory the same server serves it.
  policy = {true, directories, 1, false, root.c_str()};
  const char *two[2] = {served.c_str(), outside.c_str()};
  policy.directories = two;
  policy.directory_count = 2;
  EXPECT_EQ(retrieve(tag, outside + "/copy"), 0) << last;
  EXPECT_EQ(slurp(outside + "/copy"), data);
}

// Failures of the store and the retrieve come back as the server's error:
// an unknown BLOB makes no file, a file shorter than the length asked for
// stores nothing, no session is 10010.
TEST_P(LocalBlob, ErrorsComeBack) {
  spill(served + "/in", seam_random(3000, 4));
  std::vector<uint8_t> missing(width(), 0x5A);
  EXPECT_EQ(retrieve(missing, served + "/none"), 5) << last;
  EXPECT_FALSE(exists(served + "/none"));
  int32_t code = 0;
  EXPECT_TRUE(store(served + "/in", 0, 4000, &code).empty());
  EXPECT_EQ(code, 11) << last;
  EXPECT_TRUE(store(served + "/absent", 0, 0, &code).empty());
  EXPECT_NE(code, 0);
  es_free(bp_session_handle_destroy(session, nullptr));
  session = nullptr;
  pair().serve([this](transact_t *tr) { return bp_trans_store_local_blob_server(tr, log.log(), nullptr, &policy, &bp_handle_local_file_ops); });
  bp_local_file_options_t file;
  bp_local_file_options_init(&file);
  file.file_name = "/x";
  bp_stream_filter_options_t filter;
  bp_stream_filter_options_init(&filter);
  bp_store_options_t options;
  bp_store_options_init(&options);
  uint8_t tag[32];
  bp_trans_stream_client_t c = client();
  error_stack_t *e = bp_trans_store_local_blob_client(&c, &file, &filter, &options, tag, 32, &stats);
  EXPECT_EQ(es_get_code(e), ES_CODE_VD_SESSION);
  es_free(e);
  EXPECT_EQ(pair().join(), 0);
  EXPECT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
}

// The store's channels read as the transaction says: an empty channel 8 is
// filter mode 1, a shift beyond 16 bits stores unshifted with a warning, a
// cut offset or an unknown filter ends the connection with no reply.
TEST_P(LocalBlob, StoreRequestsTable) {
  const std::string data = seam_random(20000, 5);
  spill(served + "/in", data);
  std::vector<uint8_t> plain = store(served + "/in");
  const std::string name = served + "/in";
  channels_t base = {{0, "StoreLocalBLOB"}, {1, name},      {2, "0"},  {3, "No"},   {4, u64(0)},
                     {5, u64(0)},           {6, "No"},      {7, "512"}, {8, std::string("\0\0\0\1", 4)},
                     {9, "No"},             {10, "No"},     {11, "No"}, {12, "No"}};
  struct Case {
    const char *what;
    channels_t change;
    int32_t code;
    int result;
    bool same_tag;
    const char *logged;
  } cases[] = {
      {"as sent", {}, 0, 0, true, nullptr},
      {"channel 8 empty", {{8, ""}}, 0, 0, true, nullptr},
      {"shift of 70000", {{2, "70000"}}, 0, 0, true, "Shift argument is invalid. The data will not be shifted."},
      {"channel 6 empty", {{6, ""}}, 0, 0, true, nullptr},
      {"offset of 7 bytes", {{4, std::string(7, '\0')}}, 10021, 2, false, "Error retrieving random access details."},
      {"direct I/O maybe", {{6, "Maybe"}}, 10021, 2, false, "Error retrieving direct I/O flag."},
      {"block size text", {{7, "big"}}, 10021, 2, false, "Error retrieving optimum block transfer size."},
      {"block size of 100", {{7, "100"}}, 8, 0, false, nullptr},
      {"filter of 3 bytes", {{8, std::string("\0\0\1", 3)}}, 10021, 2, false, "Error retrieving filter type argument."},
      {"filter mode 2", {{8, std::string("\0\0\0\2", 4)}}, 10021, 2, false, "Error retrieving filter type argument."},
      {"no file name", {{1, ""}}, 10021, 2, false, "Error retrieving file name."},
      {"a NUL in the name", {{1, name + std::string(1, '\0') + "x"}}, 10021, 2, false, "Error retrieving file name."},
      {"a name of 5000 bytes", {{1, served + "/" + std::string(5000, 'a')}}, 10021, 2, false, "Error retrieving file name."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string tag;
    EXPECT_EQ(scripted_case(true, base, c.change, c.result, c.logged, &tag), c.code);
    if (c.code == 0) {
      EXPECT_EQ(tag, std::string(plain.begin(), plain.end()));
    } else if (c.code != 10021) {
      EXPECT_EQ(tag, std::string(width(), '\0'));
    }
  }
}

// The retrieve's channels: "File" ignores 4 and 5; a file offset of 4
// bytes ends the transaction normally without a reply or a file; a bad tag,
// type or integrity text ends the connection.
TEST_P(LocalBlob, RetrieveRequestsTable) {
  const std::string data = seam_random(9000, 6);
  spill(served + "/in", data);
  std::vector<uint8_t> tag = store(served + "/in");
  const std::string out = served + "/out";
  const std::string t(tag.begin(), tag.end());
  channels_t base = {{0, "RetrieveLocalBLOB"}, {1, t},      {2, out},  {3, "File"}, {6, "Yes"},
                     {7, "No"},                {8, "512"},  {9, u64(0)}, {10, "No"}, {11, "No"}};
  struct Case {
    const char *what;
    channels_t change;
    int32_t code;
    int result;
    std::string written;  // the file afterwards ("-": none)
    const char *logged;
  } cases[] = {
      {"whole", {}, 0, 0, data, nullptr},
      {"File ignores 4 and 5", {{4, "abc"}, {5, u64(3)}}, 0, 0, data, nullptr},
      {"a range", {{3, "RandomAccess"}, {4, u64(100)}, {5, u64(50)}}, 0, 0, data.substr(100, 50), nullptr},
      {"file offset empty", {{9, ""}}, 0, 0, data, nullptr},
      {"file offset of 4 bytes", {{9, std::string(4, '\0')}}, 10021, 0, "-", "Error retrieving file offset details."},
      {"a short tag", {{1, t.substr(1)}}, 10021, 2, "-", "Error retrieving BLOB tag."},
      {"range cut", {{3, "RandomAccess"}, {4, u64(1)}, {5, "abc"}}, 10021, 2, "-", "Error retrieving random access details."},
      {"unknown type", {{3, "Sideways"}}, 10021, 2, "-", "Error retrieving file request type."},
      {"integrity maybe", {{6, "Maybe"}}, 10021, 2, "-", "Error retrieving integrity check setting."},
      {"range past the end", {{3, "RandomAccess"}, {4, u64(9001)}, {5, u64(1)}}, 8, 0, "-", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(out.c_str());
    std::string ignored;
    EXPECT_EQ(scripted_case(false, base, c.change, c.result, c.logged, &ignored), c.code);
    if (c.written == "-") {
      EXPECT_FALSE(exists(out));
    } else {
      EXPECT_EQ(slurp(out), c.written);
    }
  }
}

// The store's client against scripted replies: an error zeroes whatever
// tag bytes came with it; fewer than 24 bytes of statistics leave them not
// valid; a tag longer than the buffer is cut to it.
TEST_P(LocalBlob, StoreClientReadsTheReply) {
  struct Case {
    const char *what;
    int32_t error;
    std::string tag, statistics;
    bool valid;
  } cases[] = {
      {"error with tag bytes", 5, std::string(16, '\xAB'), "", false},
      {"short statistics", 0, std::string(16, '\x11'), std::string(16, '\x01'), false},
      {"statistics", 0, std::string(16, '\x11'), u64(10) + u64(9) + u64(8), true},
      {"long tag", 0, std::string(40, '\x22'), "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pair().serve([&](transact_t *tr) {
      tr_receive_until_eot(tr);
      tr_discard_all(tr);
      error_stack_t *e = c.error != 0 ? es_new(c.error, "scripted") : nullptr;
      if (!c.statistics.empty()) tr_write_bytes(tr, 3, c.statistics.data(), c.statistics.size());
      bp_trans_write_error_stack(tr, e, 0, 1);
      es_free(e);
      tr_write_bytes(tr, 2, c.tag.data(), c.tag.size());
      tr_send_eot(tr);
      tr_end(tr);
      return 0;
    });
    bp_local_file_options_t file;
    bp_local_file_options_init(&file);
    file.file_name = "/x";
    bp_stream_filter_options_t filter;
    bp_stream_filter_options_init(&filter);
    bp_store_options_t options;
    bp_store_options_init(&options);
    std::vector<uint8_t> tag(16 + 4, 0xEE);
    bp_trans_stream_client_t cl = client();
    error_stack_t *e = bp_trans_store_local_blob_client(&cl, &file, &filter, &options, tag.data(), 16, &stats);
    EXPECT_EQ(e != nullptr ? es_get_code(e) : 0, c.error);
    es_free(e);
    EXPECT_EQ(pair().join(), 0);
    std::string want = c.error != 0 ? std::string(16, '\0') : c.tag.substr(0, 16);
    EXPECT_EQ(std::string(tag.begin(), tag.begin() + 16), want);
    EXPECT_EQ(std::string(tag.begin() + 16, tag.end()), std::string(4, '\xEE'));
    EXPECT_EQ(stats.valid != 0, c.valid);
    if (c.valid) {
      EXPECT_EQ(stats.unique_bytes_after_compression, 8u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, LocalBlob, ::testing::ValuesIn(with_streams()), seam_backend_name);

}  // namespace
