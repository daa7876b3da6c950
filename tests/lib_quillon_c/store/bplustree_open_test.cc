// B+ tree open and close: the reconciliation of the tree header with the
// journal's copy as a table over crafted header/journal pairs, cache
// sizing, key-width checks, data close and reopen, and the path utilities.
#include <gtest/gtest.h>

#include <functional>

#include "lib_quillon_c/store/bplustree_test_util.h"
#include "lib_quillon_c/core/endian_conv.h"

namespace {

const uint32_t kClean = BPLUSTREE_STATE_CLEAN, kOpen = BPLUSTREE_STATE_OPEN;

// An empty tree's header for 512-byte blocks, key 32, user data 16.
std::vector<unsigned char> header(uint32_t state, uint64_t counter) {
  // The header is laid out by byte offset, so this function must follow any change of the stored
  // format. Bytes not set here stay zero, among them those that would describe a root.
  std::vector<unsigned char> h(BPLUSTREE_HEADER_BYTES, 0);
  en_store_le32(&h[0], state);
  en_store_le32(&h[4], 1);
  en_store_le32(&h[28], 10);
  // This is the leaf capacity that 512-byte blocks give at these widths. Open compares it with the
  // block size, and the capacities test overwrites just this field.
  en_store_le32(&h[32], 7);
  h[36] = 32;
  h[38] = 16;
  // The counter begins at an odd offset, so it is stored byte by byte through the little-endian
  // helper and not through a cast pointer.
  en_store_le64(&h[43], counter);
  return h;
}

// One stash commit carrying this user header and no blocks.
void commit_header(const std::string &path, const std::vector<unsigned char> &h) {
  // Goes through the real stash, so digests and framing are right and both the data file and the
  // journal end up holding this header. Test cases then damage or swap the files afterwards.
  store_log log;
  disk_stash_t *s = nullptr;
  block_t *uh = nullptr, *jh = nullptr;
  bool existed = false, applied = false;
  STORE_OK(rs_disk_stash_open(path.c_str(), false, 0, 0, "craft", nullptr, log.get(), &s, &uh, &existed,
                              &applied, &jh));
  // The headers found at opening are not needed and are released. The journal's one is null when
  // there was none to read.
  block_destroy(uh);
  if (jh != nullptr) block_destroy(jh);
  rs_disk_stash_begin(s, 0);
  block_t region;
  rs_disk_stash_user_header(s, &region);
  // The lengths must agree before the copy, since the region's size is set by the stash and not by
  // this test.
  ASSERT_EQ(region.length, h.size());
  memcpy(region.address, h.data(), h.size());
  STORE_OK(rs_disk_stash_commit(s, nullptr, log.get()));
  rs_disk_stash_close(s, nullptr, log.get());
}

void copy_file(const std::string &from, const std::string &to) {
  store_write_file(to, store_read_file(from));
}

// The kinds say how the journal relates to the main header: missing, equal, ahead, behind, ahead
// but damaged, or ahead with the main header damaged instead.
enum journal_kind { JOURNAL_ABSENT, JOURNAL_SAME, JOURNAL_NEWER, JOURNAL_OLDER, JOURNAL_TORN, MAIN_TORN };

// A code of 0 means that the open must succeed with the given counter. An empty logged text means
// that no message is looked for. With an absent journal the journal state and counter play no
// part.
struct reconcile_case {
  const char *name;
  uint32_t main_state;
  uint64_t main_counter;
  journal_kind journal;
  uint32_t journal_state;
  uint64_t journal_counter;
  int32_t code;
  uint64_t counter;  // opened: the counter adopted
  const char *logged;
};

// Lays out main header M and journal J as a stop at some point of the
// last commit would have left them.
void craft(const std::string &path, const reconcile_case &c) {
  std::string dat = path + ".dat", jnl = path + "_journal.dat", keep = path + ".keep";
  std::vector<unsigned char> m = header(c.main_state, c.main_counter);
  std::vector<unsigned char> j = header(c.journal_state, c.journal_counter);
  switch (c.journal) {
    // The commit writes both files, so the journal has to be deleted afterwards.
    case JOURNAL_ABSENT:
      commit_header(path, m);
      unlink(jnl.c_str());
      break;
    case JOURNAL_SAME:
      commit_header(path, m);
      break;
    case JOURNAL_NEWER:  // stopped after the journal, before the data file
    case JOURNAL_TORN:
    case MAIN_TORN:
      commit_header(path, m);
      // The data file is saved between two commits and put back after the second. With counters 4
      // and 6 this leaves 4 in the data file and 6 in the journal.
      copy_file(dat, keep);
      commit_header(path, j);
      copy_file(keep, dat);
      // One flipped bit in the middle of the journal stands for a write that did not complete, so
      // its newer header must not be used.
      if (c.journal == JOURNAL_TORN) {
        std::vector<unsigned char> bytes = store_read_file(jnl);
        bytes[bytes.size() / 2] ^= 0x40;
        store_write_file(jnl, bytes);
      }
      // Here the journal is whole and the main header is damaged, so the open has to recover the
      // newer header from the journal.
      if (c.journal == MAIN_TORN) {
        std::vector<unsigned char> bytes = store_read_file(dat);
        bytes[DISK_STASH_PRIMARY_BYTES + 44] ^= 0x40;  // inside the header area's digest range
        store_write_file(dat, bytes);
      }
      break;
    // The reverse order of commits: the journal of the older one is kept and put back beside the
    // newer data file.
    case JOURNAL_OLDER:
      commit_header(path, j);
      copy_file(jnl, keep);
      commit_header(path, m);
      copy_file(keep, jnl);
      break;
  }
}

TEST(BplustreeOpen, ReconciliationOfHeaderAndJournal) {
  // With both headers readable, equal counters open as they are, and a main header that is behind
  // takes the journal's. One that is ahead is refused, even if both are clean. Without a journal a
  // clean main header opens and an open one is refused. A torn journal leaves the main header in
  // force.
  const reconcile_case cases[] = {
      {"clean, no journal, counter 0", kClean, 0, JOURNAL_ABSENT, 0, 0, 0, 0, ""},
      {"clean, no journal, counter 4", kClean, 4, JOURNAL_ABSENT, 0, 0, 0, 4,
       "appears valid, however expected journal was empty or not present."},
      {"clean, clean, equal", kClean, 4, JOURNAL_SAME, kClean, 4, 0, 4, ""},
      {"open, no journal", kOpen, 4, JOURNAL_ABSENT, 0, 0, 211, 0, ""},
      {"header torn, stash applies the journal", kClean, 4, MAIN_TORN, kOpen, 6, 0, 6, ""},
      {"journal torn in its own write", kOpen, 4, JOURNAL_TORN, kOpen, 6, 0, 4,
       "journal unreadable, opened from the main header."},
      {"open, open, equal", kOpen, 4, JOURNAL_SAME, kOpen, 4, 0, 4, "was closed uncleanly. Verified with journal."},
      {"open, open, main below", kOpen, 4, JOURNAL_NEWER, kOpen, 6, 0, 6, "was closed uncleanly. Applying journal."},
      {"open, clean, main below", kOpen, 4, JOURNAL_NEWER, kClean, 6, 0, 6, "Applying journal."},
      {"clean, open, main below", kClean, 4, JOURNAL_NEWER, kOpen, 6, 0, 6, "Applying journal."},
      // Two clean headers apart: a data reopen raised the counter and the
      // next closing commit stopped after its journal.
      {"clean, clean, main below", kClean, 4, JOURNAL_NEWER, kClean, 6, 0, 6, "Applying journal."},
      {"clean, clean, main above", kClean, 6, JOURNAL_OLDER, kClean, 4, 211, 0, ""},
      {"open, open, main above", kOpen, 6, JOURNAL_OLDER, kOpen, 4, 211, 0, ""},
  };
  for (const reconcile_case &c : cases) {
    bpt_temp_dir dir;
    bpt_shape shape;
    shape.block = 512;
    bpt_tree t(dir.file("r"), shape);
    STORE_OK(t.create());
    // The files must exist before they are crafted, and the crafted headers replace the ones that
    // create wrote.
    craft(t.path(), c);
    error_stack_t *es = t.open(32);
    int32_t code = es == nullptr ? 0 : es_get_code(es);
    std::string text = store_texts(es);
    EXPECT_EQ(code, c.code) << c.name << ": " << text;
    if (c.code != 0) {
      // A refused open must not leave a half-opened tree behind.
      EXPECT_EQ(t.get(), nullptr) << c.name;
      // The kind is tested as well as the counters, because a row with no journal has a journal
      // counter of 0 and would also look as if main were ahead.
      if (c.main_counter > c.journal_counter && c.journal == JOURNAL_OLDER) {
        EXPECT_NE(text.find("was closed cleanly, but journal does not match."), std::string::npos) << text;
      }
      continue;
    }
    // The code check above does not stop the test, so an open that failed unexpectedly is skipped
    // here before the tree is used.
    if (t.get() == nullptr) continue;
    EXPECT_EQ(t.get()->counter, c.counter) << c.name;
    if (c.logged[0] != 0) {
      EXPECT_TRUE(t.logs().logged(c.logged, 6)) << c.name;
    }
    // Whatever was reconciled stays: closing and reopening agree.
    STORE_OK(t.close());
    STORE_OK(t.open(32));
    EXPECT_EQ(t.get()->counter, c.counter) << c.name;
    // Starts at 1 so that the expected 0 must have been written by the verifier.
    uint64_t count = 1;
    STORE_OK(bplustree_verify(t.get(), t.log(), &count));
    EXPECT_EQ(count, 0u);
    STORE_OK(t.close());
  }
}

TEST(BplustreeOpen, StoredCapacitiesMustMatchTheBlockSize) {
  // The right value for this shape is 7. The three wrong ones are one too many, far more than a
  // block can hold, and too few, so a stored value that would still fit the block is refused too.
  for (uint32_t leaf : {8u, 1000u, 3u}) {
    bpt_temp_dir dir;
    bpt_shape shape;
    shape.block = 512;
    bpt_tree t(dir.file("cap"), shape);
    STORE_OK(t.create());
    std::vector<unsigned char> h = header(kClean, 0);
    en_store_le32(&h[32], leaf);
    commit_header(t.path(), h);
    error_stack_t *es = t.open(0);
    EXPECT_EQ(es == nullptr ? 0 : es_get_code(es), BPLUSTREE_ERROR_CORRUPT) << leaf;
    // The text is checked along with the code to make sure that the capacities, and not some other
    // damage, caused the refusal.
    EXPECT_NE(store_texts(es).find("capacities"), std::string::npos);
  }
}

// 5 is below the limit and is raised to 13 with a log message; 13 is already enough and must raise
// no message. The leaf cache has no such floor and stays at 3.
TEST(BplustreeOpen, InternalCacheIsRaisedToTheDepthLimit) {
  bpt_temp_dir dir;
  for (uint64_t internals : {5u, 13u}) {
    bpt_shape shape;
    shape.internals = internals;
    bpt_tree t(dir.file("cache" + std::to_string(internals)), shape);
    STORE_OK(t.create());
    STORE_OK(t.open(32));
    EXPECT_EQ(t.logs().logged("B+ tree internal element cache maximum size raised from 5 to 13.", 3),
              internals == 5);
    EXPECT_EQ(rs_cache_lib_max_entries(t.get()->internal_cache), 13u);
    EXPECT_EQ(rs_cache_lib_max_entries(t.get()->leaf_cache), 3u);
    STORE_OK(t.close());
  }
}

TEST(BplustreeOpen, KeyWidthMismatchLeavesNothingOpen) {
  bpt_temp_dir dir;
  bpt_tree t(dir.file("kw"), bpt_shape());
  STORE_OK(t.create());
  // The files were created for 32-byte keys, so asking for 16 must fail before a tree is handed
  // out.
  EXPECT_EQ(store_code(t.open(16)), BPLUSTREE_ERROR_KEY_WIDTH);
  EXPECT_EQ(t.get(), nullptr);
  STORE_OK(t.open(32));  // the files are not held
  STORE_OK(t.close());
}

TEST(BplustreeOpen, CloseAndReopenKeepEverything) {
  bpt_temp_dir dir;
  bpt_shape shape;
  shape.block = 512;
  bpt_tree t(dir.file("keep"), shape);
  STORE_OK(t.create());
  STORE_OK(t.open(32));
  uint32_t s = 0;
  // 300 inserts over 37 keys give each key 8 or 9 serials, so the comparison covers runs of equal
  // keys as well.
  for (uint64_t i = 0; i < 300; i++) STORE_OK(t.insert(i % 37, i, i, &s));
  bpt_model before;
  STORE_OK(t.contents(&before));
  // These are copied before the close, as the tree they are read from does not last beyond it. A
  // clean close and reopen must leave the counter as it was.
  uint64_t counter = t.get()->counter, root = t.get()->root_index, levels = t.get()->levels;
  STORE_OK(t.close());
  STORE_OK(t.open(32));
  EXPECT_EQ(t.get()->counter, counter);
  EXPECT_EQ(t.get()->root_index, root);
  EXPECT_EQ(t.get()->levels, levels);
  EXPECT_EQ(t.get()->clean, 1);
  bpt_model after;
  STORE_OK(t.contents(&after));
  EXPECT_TRUE(before == after);
  STORE_OK(t.close());
}

TEST(BplustreeOpen, DataClosedRefusesAndReopenedResumes) {
  bpt_temp_dir dir;
  bpt_tree t(dir.file("data"), bpt_shape());
  STORE_OK(t.create());
  STORE_OK(t.open(32));
  uint32_t s = 0;
  for (uint64_t i = 0; i < 10; i++) STORE_OK(t.insert(i, i, i, &s));
  bplustree_iterator_t *it = nullptr;
  bpt_bytes k3 = bpt_key(3);
  block_t kb = bpt_block(k3);
  // The iterator is placed on key 3 before the data is closed and is kept across the reopen.
  STORE_OK(bplustree_iterate(t.get(), BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &kb, t.log(), &it));
  bplustree_close_data(t.get(), t.log());
  error_stack_t *es = t.insert(20, 0, 0, &s);
  EXPECT_EQ(es == nullptr ? 0 : es_get_code(es), BPLUSTREE_ERROR_NOT_REPAIRED);
  EXPECT_EQ(store_texts(es), "B+ tree not repaired.");
  // The refused step must not move the iterator: after the reopen the next step leads to key 4,
  // not 5.
  EXPECT_EQ(store_code(bplustree_iterator_next(it, t.log())), BPLUSTREE_ERROR_NOT_REPAIRED);
  uint64_t counter = t.get()->counter;
  STORE_OK(bplustree_open_data(t.get(), t.path().c_str(), t.log()));
  // Reopening the data raises the counter in memory, unlike a full close and open, which keeps it.
  EXPECT_GT(t.get()->counter, counter);
  STORE_OK(bplustree_iterator_next(it, t.log()));
  EXPECT_TRUE(bpt_copy(bplustree_iterator_key(it)) == bpt_key(4));
  bplustree_iterator_destroy(it);
  STORE_OK(t.insert(20, 0, 0, &s));
  STORE_OK(t.close());
  // The raised counter reached the file with the close.
  STORE_OK(t.open(32));
  EXPECT_GT(t.get()->counter, counter);
  STORE_OK(t.close());
}

TEST(BplustreeOpen, PathUtilities) {
  bpt_temp_dir dir;
  std::string p = dir.file("u"), q = dir.file("v");
  EXPECT_TRUE(bplustree_files_absent(p.c_str()));
  // A journal alone already counts as files present, yet not as existing data, which needs the
  // main file.
  store_write_file(p + "_journal.dat", {1});
  EXPECT_FALSE(bplustree_files_absent(p.c_str()));
  bool exists = true;
  STORE_OK(bplustree_data_exists(p.c_str(), nullptr, nullptr, &exists, "u"));
  EXPECT_FALSE(exists);
  // Clears the stray journal, so that create starts from an empty path.
  bplustree_delete_files(p.c_str());
  bpt_tree t(p, bpt_shape());
  STORE_OK(t.create());
  STORE_OK(bplustree_data_exists(p.c_str(), nullptr, nullptr, &exists, "u"));
  EXPECT_TRUE(exists);
  uint64_t size = 0;
  STORE_OK(bplustree_file_size(p.c_str(), &size));
  // The reported size covers the data file and its journal together.
  EXPECT_EQ(size, store_file_size(p + ".dat") + store_file_size(p + "_journal.dat"));
  // The rename has to take both files along: the old path must be empty afterwards, and the tree
  // must open under the new one.
  STORE_OK(bplustree_rename(p.c_str(), q.c_str()));
  EXPECT_TRUE(bplustree_files_absent(p.c_str()));
  bpt_tree moved(q, bpt_shape());
  STORE_OK(moved.open(32));
  // The files are deleted while the tree object stays, so a later insert must be refused with an
  // error instead of writing to a file that is gone.
  bplustree_destroy_data(moved.get(), moved.log());
  EXPECT_TRUE(bplustree_files_absent(q.c_str()));
  uint32_t s = 0;
  EXPECT_EQ(store_code(moved.insert(1, 1, 1, &s)), BPLUSTREE_ERROR_NOT_REPAIRED);
}

}  // namespace
