// A small store the engine wrote, damaged file by file (with the digests
// resealed, so that the damage reaches past them, or as plain bit rot),
// then opened, read, listed, verified, repaired, deleted from and
// compacted through the seam: errors, never an assertion or a crash (this
// runs under ASan and UBSan). The fuzz target's body, on random inputs of
// its own mutator, and the inputs that once stopped the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/engine_store_fuzz_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

using engine_fuzz::edit_t;
using engine_fuzz::world_t;

// A pristine copy of the fuzz store, laid out under a scratch folder, with
// its seam store open once edits were applied.
class DamagedStore : public ::testing::Test {
 protected:
  const world_t *w = engine_fuzz::world();
  bp_scratch_dir dir;
  std::string root = dir.path() + "/store";
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  void *store = nullptr, *session = nullptr;

  void TearDown() override { close(); }
  void open(const std::vector<edit_t> &edits) {
    ASSERT_TRUE(engine_fuzz::lay_out(w, root, edits));
    error_stack_t *e = ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    ASSERT_EQ(ops->session_start(store, &session), nullptr);
  }
  void close() {
    if (session != nullptr) es_free(ops->session_finish(store, session));
    if (store != nullptr) es_free(ops->close(nullptr, store, false));
    session = store = nullptr;
  }
  // The data of a pristine heap list, read through the heap.
  std::vector<uint8_t> list_data(const engine_fuzz::heap_list_t &list) {
    const std::string path = dir.path() + "/pristine.dat";
    EXPECT_TRUE(engine_fuzz::write_file(path, w->bytes[w->heap_file]));
    disk_heap1_settings_t settings{};
    disk_heap1_t *heap = nullptr;
    EXPECT_EQ(rs_disk_heap1_open(&heap, "test", &settings, nullptr, nullptr, path.c_str()), nullptr);
    void *data = nullptr;
    uint64_t length = 0, link = 0;
    EXPECT_EQ(rs_disk_heap1_read(heap, nullptr, list.address, &data, &length, &link), nullptr);
    std::vector<uint8_t> out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length);
    mem_free(data);
    es_free(rs_disk_heap1_close(heap, nullptr));
    return out;
  }
  // The first heap list holding a blocklet-list chunk, the chunk and its
  // record width.
  void first_chunk(const engine_fuzz::heap_list_t **list, engine_fuzz::seal_t *chunk, uint64_t *record) {
    for (const auto &l : w->lists)
      if (!l.inner.empty()) {
        *list = &l;
        *chunk = l.inner.front();
        const std::vector<uint8_t> data = list_data(l);
        *record = (chunk->end - chunk->begin) / engine_fuzz::le32(data.data() + chunk->begin - 4);
        return;
      }
    FAIL() << "no chunk in the BLOB heap";
  }
};

TEST_F(DamagedStore, TheStoreHasSealedRegionsOfEveryKind) {
  EXPECT_GE(w->tags.size(), 5u);
  EXPECT_GE(w->lists.size(), w->tags.size());
  size_t chunks = 0;
  for (const auto &l : w->lists) chunks += l.inner.size();
  EXPECT_GE(chunks, w->tags.size() - 1);  // the tiny BLOB may hold one blocklet in its header
  std::set<std::string> sealed;
  for (const auto &s : w->seals) sealed.insert(w->files[s.file]);
  for (const char *f : {"admin/states.dat", "index/index_tree.dat", "clusters/cluster_headers/0000.dat"})
    EXPECT_EQ(sealed.count(f), 1u) << f;
}

// A blocklet-list entry whose flags byte is 0xFF, list and heap resealed:
// the replication source's listing of that BLOB fails with an error; the
// other BLOBs list as before.
TEST_F(DamagedStore, EntryWithEveryFlagFailsTheListing) {
  const engine_fuzz::heap_list_t *list = nullptr;
  engine_fuzz::seal_t chunk{};
  uint64_t record = 0;
  first_chunk(&list, &chunk, &record);
  const uint64_t width = record - 21;  // the lists keep a covered-length column
  const std::vector<uint8_t> data = list_data(*list);
  const uint64_t flags = chunk.begin + 16 + width;
  edit_t e{engine_fuzz::kHeapList, static_cast<uint16_t>(list - w->lists.data()), static_cast<uint32_t>(flags),
           {static_cast<uint8_t>(data[flags] ^ 0xFF)}};
  open({e});
  int failed = 0;
  for (const auto &tag : w->tags) {
    void *blob = nullptr;
    uint64_t count = 0, length = 0;
    ASSERT_EQ(ops->streams->blocklets_open(session, tag.data(), static_cast<uint32_t>(tag.size()), ~uint64_t{0}, &blob, &count,
                                           &length),
              nullptr);
    std::vector<bp_parsed_blocklet_t> records(count + 1);
    uint64_t listed = 0;
    error_stack_t *err = ops->streams->blocklets_list(blob, count, records.data(), &listed);
    if (err != nullptr) {
      ++failed;
      EXPECT_NE(es_get_code(err), 0);
      es_free(err);
    } else {
      EXPECT_EQ(listed, count);
    }
    ops->streams->blocklets_destroy(blob);
  }
  EXPECT_EQ(failed, 1);
}

// Plain bit rot in a byte of a chunk's covered length, nothing resealed:
// the first read of that BLOB fails with 17, and so does every later read
// of the same stream (the sub-tree is then out of service: later opens
// fail).
TEST_F(DamagedStore, ReadsAfterAFailedReadAnswerTheError) {
  const engine_fuzz::heap_list_t *list = nullptr;
  engine_fuzz::seal_t chunk{};
  uint64_t record = 0;
  first_chunk(&list, &chunk, &record);
  const std::vector<uint8_t> data = list_data(*list);
  // The covered length of the first record, found in the file by the
  // bytes around it.
  const uint64_t covered = chunk.begin + record - 4;
  const std::vector<uint8_t> &file = w->bytes[w->heap_file];
  const auto at = std::search(file.begin(), file.end(), data.begin() + chunk.begin, data.begin() + chunk.begin + record);
  ASSERT_NE(at, file.end());
  const uint64_t offset = static_cast<uint64_t>(at - file.begin()) + record - 4;
  ASSERT_EQ(file[offset], data[covered]);
  open({{engine_fuzz::kRaw, static_cast<uint16_t>(w->heap_file), static_cast<uint32_t>(offset), {0x01}}});
  int failed = 0;  // reads that failed: the BLOB's sub-tree then goes out of service
  for (const auto &tag : w->tags) {
    void *stream = nullptr;
    uint64_t length = 0;
    error_stack_t *e = ops->streams->retrieve_open(session, tag.data(), static_cast<uint32_t>(tag.size()), &stream,
                                                   &length);
    if (e != nullptr) {
      EXPECT_GT(failed, 0) << "an open failed before any read did";
      es_free(e);
      continue;
    }
    std::vector<uint8_t> bytes(length + 1);
    uint64_t got = 0;
    e = ops->streams->retrieve_read_at(stream, 0, bytes.data(), length, &got);
    if (e != nullptr) {
      ++failed;
      EXPECT_EQ(es_get_code(e), 17) << es_text(e, ES_LAYOUT_LINE);
      es_free(e);
      for (uint64_t again : {uint64_t{0}, length / 2}) {
        e = ops->streams->retrieve_read_at(stream, again, bytes.data(), 100, &got);
        EXPECT_EQ(es_get_code(e), 17);
        EXPECT_EQ(got, 0u);
        es_free(e);
      }
    }
    ops->streams->retrieve_destroy(stream);
  }
  EXPECT_EQ(failed, 1);
}

// The sealed region of a file that starts at begin, as an edit's target.
uint16_t seal_of(const world_t *w, const std::string &file, uint64_t begin) {
  for (size_t i = 0; i < w->seals.size(); i++)
    if (w->files[w->seals[i].file] == file && w->seals[i].begin == begin) return static_cast<uint16_t>(i);
  ADD_FAILURE() << "no seal at " << file << " " << begin;
  return 0;
}

// Inputs the fuzz target found, each once a stop of the process: the store
// is opened (or refused with an error), read, verified, repaired,
// deleted from and compacted.
TEST_F(DamagedStore, InputsThatOnceStoppedTheProcess) {
  const struct {
    const char *name;
    const char *file;
    uint64_t begin;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    const char *file2;  // a second sealed edit, or null
    uint64_t begin2;
    uint32_t offset2;
    std::vector<uint8_t> bytes2;
  } cases[] = {
      // A slot's entry header with reserved bytes set (unreadable) and an
      // index record's slot offset changed: the complete rebuild of the
      // index found fewer unwritten slots than the stamps promised.
      {"unreadable slot, index record damaged", "clusters/cluster_headers/0001.dat", 5120, 50, {0x3A, 0x40},
       "clusters/cluster_header_index.dat", 576, 3, {0x80}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<edit_t> edits = {{engine_fuzz::kSealed, seal_of(w, c.file, c.begin), c.offset, c.bytes}};
    if (c.file2 != nullptr) edits.push_back({engine_fuzz::kSealed, seal_of(w, c.file2, c.begin2), c.offset2, c.bytes2});
    const std::vector<uint8_t> input = engine_fuzz::serialise(edits);
    engine_fuzz::run(input.data(), input.size());
  }
}

// Inputs of the fuzz target's own mutator, a few seconds' worth.
TEST_F(DamagedStore, RandomDamageNeverStops) {
  std::vector<uint8_t> input(4096);
  for (unsigned seed = 1; seed <= 12; seed++) {
    size_t size = 0;
    for (unsigned k = 0; k < 1 + seed % 3; k++) size = engine_fuzz::mutate(input.data(), size, input.size(), seed * 7 + k);
    engine_fuzz::run(input.data(), size);
  }
}

}  // namespace
