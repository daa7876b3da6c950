// A small store the engine wrote itself, one of its files damaged under a
// good digest (the digest resealed as the file's encoder writes it: a
// faulty writer, a crafted file or a bit flip under a recomputed digest),
// then opened, listed, verified, deleted from and compacted through the
// seam, and listed, verified and repaired by vd-engine as a child. Every
// case ends in an error or a repair, never an assertion, a crash or an
// allocation the file asked for; the ASan build shows memory misuse on the
// way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"
#include "tests/support/appliance_proc.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/engine/open/engine_test_util.h"
#include "vuridodid/support/bp_store_patch_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string code_text(error_stack_t *e) {
  if (e == nullptr) return "";
  std::string t = std::to_string(es_get_code(e)) + " " + es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  return t;
}

const bp_local_store_ops_t *ops() { return bp_engine_store_ops(); }

// Pieces that share nothing, so every BLOB fills clusters of its own.
std::vector<std::string> pieces_of(int blob, int count) {
  std::vector<std::string> out;
  uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(blob + 1);
  for (int p = 0; p < count; p++) {
    std::string s(12000, '\0');
    for (char &c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    out.push_back(s);
  }
  return out;
}

// The store every case damages: made on the small settings, six BLOBs of
// twelve pieces, closed cleanly. Its header log slot size comes back.
struct small_store {
  std::string root;
  uint64_t entry_size = 0;
  uint32_t tag_width = 0;
  std::vector<std::vector<uint8_t>> tags;
};

void make_store(const std::string &root, small_store *out) {
  out->root = root;
  bp_settings_t *s = bp_settings_create();
  ASSERT_EQ(code_text(bp_settings_apply_predefined("small", s)), "");
  ASSERT_EQ(code_text(bp_engine_create(root.c_str(), s, nullptr)), "");
  bp_settings_destroy(s);
  bp_vuridodid_t *v = nullptr;
  ASSERT_EQ(code_text(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v)), "");
  out->entry_size = bp_cluster_header_log_entry_size(v->settings, v->states);
  out->tag_width = bp_settings_get_tag_width(v->settings);
  for (int b = 0; b < 6; b++) {
    std::vector<uint8_t> tag(out->tag_width, static_cast<uint8_t>(0x10 + b));
    EXPECT_EQ(store_pieces_text(v, tag, pieces_of(b, 12), 1, true, nullptr), "");
    out->tags.push_back(tag);
  }
  ASSERT_EQ(code_text(bp_vuridodid_close(v, true, nullptr)), "");
}

// What vd-engine says of the store, and whether it ended on a signal.
struct tool_end {
  std::string text;
  int status = 0;  // the shell's: 128 + the signal for a signal
};

tool_end run_tool(const std::string &verb, const std::string &root) {
  bool ok = false;
  const std::string out =
      bp_test_run(orvik_test::build_dir() + "/tools/engine/vd-engine " + verb + " " + root + " 2>&1; echo \"rc=$?\"", &ok);
  tool_end end;
  const size_t at = out.rfind("rc=");
  end.text = out.substr(0, at);
  end.status = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 3);
  return end;
}

// One damage: the file under the root, the offset (from the store's header
// log slot size), the bytes and the digest resealed; or, with no bytes,
// the file cut to that offset.
struct damage {
  std::string file;
  uint64_t slots, bytes;  // offset = slots x the header log slot size + bytes
  std::vector<uint8_t> patch;
  bp_patch_seal_t seal;
  bool log_slot;  // the seal's record is a header log slot (else 64 bytes)
};

std::string apply(const small_store &st, const damage &d) {
  const uint64_t at = d.slots * st.entry_size + d.bytes;
  const std::string path = st.root + d.file;
  if (!d.patch.empty()) return bp_patch_file(path, at, d.patch, d.seal, d.log_slot ? st.entry_size : 64);
  std::vector<uint8_t> bytes = bp_read_bytes(path);
  if (bytes.size() <= at) return "nothing to cut in " + path;
  bytes.resize(at);
  bp_write_bytes(path, bytes);
  return "";
}

// What a case does with the damaged store and what it must end in.
enum outcome_t {
  OPENS_AND_WORKS,  // the open repairs or passes over the damage; deletes, compacts, lists and verifies work
  OPEN_FAILS,       // the open ends in an error
};

struct hostile_case {
  const char *name;
  std::vector<damage> damages;
  outcome_t outcome;
};

// The store's layout (small settings, six BLOBs of twelve 12000-byte
// pieces): five blocklets a body, BLOBs in pairs over five clusters, so
// clusters 3, 8 and 13 hold the tail of one BLOB and the head of the next
// and have a second header log entry; cluster n's body is file n - 1 of
// the tree's last level. The header log's 18 slots run over two files in
// runs of two, so slot 17, the newest (cluster 15), is record 9 of
// "0000.dat".
const uint32_t kClusters = 15;
const char kBodies[] = "clusters/cluster_bodies/03_0000/02_0000/01_0000/";
// The states file: u32 count, then u64 values.
const uint64_t kState31 = 4 + 8 * 31;
const uint64_t kPast32 = (uint64_t{1} << 56) + 1;

std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

const std::vector<hostile_case> &cases() {
  static const std::vector<hostile_case> all = {
      // A byte of the newest entry's cluster number: the tail goes back
      // before it, the index is rebuilt and the cluster's header is rebuilt
      // from its body.
      {"header log entry names another cluster",
       {{"clusters/cluster_headers/0000.dat", 9, 18, {0x7B}, BP_PATCH_SEAL_HEADER_ENTRY, true}},
       OPENS_AND_WORKS},
      // A shared cluster's body (cluster 8) cut to its first four
      // blocklets, plain damage: deleting the BLOB in front compacts the
      // cluster, whose body load rebuilds its header from the body.
      {"body of a shared cluster cut short",
       {{std::string(kBodies) + "0007.dat", 0, 48128, {}, BP_PATCH_SEAL_NONE, false}},
       OPENS_AND_WORKS},
      // The top byte of the first index record's cluster number: 0x62
      // would size the cluster-to-slot map to 6.5 GB, 0x01 has every walk
      // over cluster numbers take 16.7 million steps.
      {"index record names a cluster the store cannot hold",
       {{"clusters/cluster_header_index.dat", 0, 19, {0x62}, BP_PATCH_SEAL_HEADER_ENTRY, false}},
       OPENS_AND_WORKS},
      {"index record names a cluster far past the store's",
       {{"clusters/cluster_header_index.dat", 0, 19, {0x01}, BP_PATCH_SEAL_HEADER_ENTRY, false}},
       OPENS_AND_WORKS},
      // With the index given up, the log's entry of cluster 8 (slot 9,
      // record 5 of "0000.dat") names a cluster 16.7 million up: the rebuild
      // passes over the entry instead of growing its maps to it.
      {"index given up and a log entry past the store",
       {{"clusters/cluster_header_index.dat", 0, 19, {0x62}, BP_PATCH_SEAL_HEADER_ENTRY, false},
        {"clusters/cluster_headers/0000.dat", 5, 19, {0x01}, BP_PATCH_SEAL_HEADER_ENTRY, true}},
       OPENS_AND_WORKS},
      // A leaf's entry count (its top byte) above what a cycle holds.
      {"index tree leaf counts past its cycle",
       {{"index/index_tree.dat", 0, 34, {0xDA}, BP_PATCH_SEAL_TRAILING_MD5, false}},
       OPENS_AND_WORKS},
      // State 31, the BLOB tree's sub-tree count, past 32 bits: the copy
      // serves; with the copy the same the open fails.
      {"sub-tree count past 32 bits",
       {{"admin/states.dat", 0, kState31, le64(kPast32), BP_PATCH_SEAL_TRAILING_MD5, false}},
       OPENS_AND_WORKS},
      {"sub-tree count past 32 bits in the copy too",
       {{"admin/states.dat", 0, kState31, le64(kPast32), BP_PATCH_SEAL_TRAILING_MD5, false},
        {"backup/admin/states.dat", 0, kState31, le64(kPast32), BP_PATCH_SEAL_TRAILING_MD5, false}},
       OPEN_FAILS},
  };
  return all;
}

bool ignore_blob(void *, const bp_local_blob_info_t *) { return true; }

// Opens the damaged store; on success deletes every BLOB (each delete
// reclaims at once), compacts, lists and verifies. The first error's text.
std::string exercise(const small_store &st, bool *opened) {
  void *store = nullptr;
  *opened = false;
  std::string e = code_text(ops()->open(nullptr, st.root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store));
  if (!e.empty()) return e;
  *opened = true;
  // Whatever the files said, the store holds its own 15 clusters.
  const uint32_t highest = bp_cluster_cache_get_highest_cluster(
      bp_vuridodid_get_cluster_cache(static_cast<bp_vuridodid_t *>(store)), nullptr);
  EXPECT_LE(highest, kClusters);
  e = code_text(ops()->admin->iterate(store, ignore_blob, nullptr));
  for (size_t b = 0; e.empty() && b < st.tags.size(); b++) {
    e = code_text(ops()->admin->delete_blob(store, st.tags[b].data(), st.tag_width, 0));
    uint64_t reclaimed = 0;
    if (e.empty()) e = code_text(ops()->admin->compact(store, &reclaimed));
  }
  if (e.empty()) {
    bp_local_verify_report_t report{};
    e = code_text(ops()->admin->verify(store, BP_LOCAL_VERIFY_FULL, &report));
    if (report.text != nullptr) rope_destroy(report.text);
  }
  const std::string closed = code_text(ops()->close(nullptr, store, true));
  return e.empty() ? closed : e;
}

class EngineHostileFiles : public ::testing::TestWithParam<size_t> {};

TEST_P(EngineHostileFiles, EndsInAnErrorOrARepair) {
  const hostile_case &c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  bp_scratch_dir dir;
  small_store st;
  ASSERT_NO_FATAL_FAILURE(make_store(dir.path() + "/store/", &st));
  for (const damage &d : c.damages) ASSERT_EQ(apply(st, d), "");
  // The tool gets a copy of the damaged store: its open may repair.
  bool copied = false;
  const std::string spare = dir.path() + "/spare/";
  bp_test_run("cp -a '" + st.root + "' '" + spare + "'", &copied);
  ASSERT_TRUE(copied);
  bool opened = false;
  const std::string e = exercise(st, &opened);
  if (c.outcome == OPENS_AND_WORKS) {
    EXPECT_EQ(e, "");
  } else {
    EXPECT_FALSE(opened);
    EXPECT_NE(e, "");
  }
  for (const char *verb : {"ls", "stats", "verify", "repair"}) {
    const tool_end end = run_tool(verb, spare);
    EXPECT_TRUE(end.status >= 0 && end.status < 128) << verb << " ended by signal: " << end.text;
    if (end.status != 0 || c.outcome == OPEN_FAILS) {
      EXPECT_NE(end.status, 0) << verb << ": " << end.text;
      EXPECT_FALSE(end.text.empty()) << verb << " failed without saying why";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineHostileFiles, ::testing::Range<size_t>(0, cases().size()));

// Every cluster's newest slot as the index gives it, checked against the
// log's own entry header there (read from the file the log names): "" when
// every one names its cluster and slot.
std::string index_against_log(void *store) {
  bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(
      bp_vuridodid_get_cluster_cache(static_cast<bp_vuridodid_t *>(store)), nullptr);
  for (uint32_t c = 1; c <= kClusters; c++) {
    uint64_t at = 0;
    char *path = bp_cluster_header_log_entry_location(chl, c, &at);
    if (path == nullptr) return "cluster " + std::to_string(c) + " has no entry";
    const std::vector<uint8_t> file = bp_read_bytes(path);
    free(path);
    bp_cluster_header_entry_t h{};
    if (file.size() < at + 64 || !bp_cluster_header_entry_decode(file.data() + at, 64, &h) || h.cluster != c ||
        h.offset != bp_cluster_header_log_index_lookup(chl, c))
      return "cluster " + std::to_string(c) + "'s slot holds cluster " + std::to_string(h.cluster) + "'s entry";
  }
  return "";
}

// Two index records' cluster numbers swapped, digests resealed: the index
// file agrees with itself and gives each of the two clusters the other's
// entry. Every read path gives the cluster's own bytes or an error: the
// raw entry a quarantine event attaches, each BLOB's bytes, the full
// verify; after them the index agrees with the log, and a reopen finds it
// so before anything is read.
TEST(EngineHostileIndex, SwappedClusterNumbersNeverServeAnotherClustersBytes) {
  bp_scratch_dir dir;
  small_store st;
  ASSERT_NO_FATAL_FAILURE(make_store(dir.path() + "/store/", &st));
  const std::string index_file = st.root + "clusters/cluster_header_index.dat";
  std::vector<uint8_t> file = bp_read_bytes(index_file);
  // Each cluster's newest record.
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> newest;  // cluster: stamp, record
  for (uint64_t i = 0; i + 64 <= file.size(); i += 64) {
    bp_cluster_header_entry_t r;
    ASSERT_TRUE(bp_cluster_header_entry_decode(file.data() + i, 64, &r));
    if (r.cluster != 0 && r.time_stamp >= newest[r.cluster].first) newest[r.cluster] = {r.time_stamp, i};
  }
  ASSERT_EQ(newest.size(), kClusters);
  // A cluster of the first BLOB and one of the last.
  const uint64_t a = newest[2].second, b = newest[12].second;
  bp_cluster_header_entry_t ra, rb;
  ASSERT_TRUE(bp_cluster_header_entry_decode(file.data() + a, 64, &ra));
  ASSERT_TRUE(bp_cluster_header_entry_decode(file.data() + b, 64, &rb));
  std::swap(ra.cluster, rb.cluster);
  bp_cluster_header_entry_encode(&ra, file.data() + a);
  bp_cluster_header_entry_encode(&rb, file.data() + b);
  bp_write_bytes(index_file, file);

  const bp_local_store_ops_t *o = ops();
  void *store = nullptr;
  ASSERT_EQ(code_text(o->open(nullptr, st.root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store)), "");
  bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(
      bp_vuridodid_get_cluster_cache(static_cast<bp_vuridodid_t *>(store)), nullptr);
  // The raw entries first, before any load has touched the two clusters.
  for (uint32_t c : {2u, 12u}) {
    uint8_t *raw = nullptr;
    uint64_t slot = 0;
    ASSERT_EQ(code_text(bp_cluster_header_log_load_header(chl, c, &raw, &slot, nullptr)), "");
    bp_cluster_header_entry_t h{};
    if (raw != nullptr) {
      EXPECT_TRUE(bp_cluster_header_entry_decode(raw, 64, &h));
      EXPECT_EQ(h.cluster, c) << "the raw entry of cluster " << c << " is another cluster's";
    }
    delete[] raw;
  }
  void *session = nullptr;
  ASSERT_EQ(code_text(o->session_start(store, &session)), "");
  for (size_t t = 0; t < st.tags.size(); t++) {
    std::string want;
    for (const std::string &p : pieces_of(static_cast<int>(t), 12)) want += p;
    void *stream = nullptr;
    uint64_t length = 0;
    std::string e = code_text(
        o->streams->retrieve_open(session, st.tags[t].data(), static_cast<uint32_t>(st.tags[t].size()), &stream, &length));
    if (!e.empty()) continue;  // an error, never other bytes
    std::string got(length, '\0');
    uint64_t n = 0;
    e = code_text(o->streams->retrieve_read_at(stream, 0, reinterpret_cast<uint8_t *>(&got[0]), length, &n));
    o->streams->retrieve_destroy(stream);
    if (e.empty()) {
      EXPECT_TRUE(n == want.size() && got == want) << "BLOB " << t << " read other bytes";
    }
  }
  ASSERT_EQ(code_text(o->session_finish(store, session)), "");
  bp_local_verify_report_t report{};
  EXPECT_EQ(code_text(o->admin->verify(store, BP_LOCAL_VERIFY_FULL, &report)), "");
  if (report.text != nullptr) rope_destroy(report.text);
  EXPECT_EQ(index_against_log(store), "");
  ASSERT_EQ(code_text(o->close(nullptr, store, true)), "");
  ASSERT_EQ(code_text(o->open(nullptr, st.root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store)), "");
  EXPECT_EQ(index_against_log(store), "");
  ASSERT_EQ(code_text(o->close(nullptr, store, true)), "");
}

}  // namespace
