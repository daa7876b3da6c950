// Reference-counted cache against a model of its six status lists: after
// every operation the cache's own full check (0x31ec0a17) runs, every list
// must hold the model's entries in the model's order, and every reference
// must be attached or detached as the model says.
#include "lib_quillon_c/store/rs_cache_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/support/core_test_util.h"

namespace {

// An entry is named by its item area, which never moves.
using id_t = const void *;

// The item area starts directly behind the entry's header.
id_t id_of_entry(const cache_lib_entry_t *e) { return e + 1; }

// Each list is a ring through its head in c->lists, so the walk ends when it is back at the head,
// and an empty list gives nothing. The link sits inside the entry, and its offset is subtracted to
// get from link to entry.
std::vector<id_t> real_list(const cache_lib_t *c, uint32_t s) {
  std::vector<id_t> out;
  for (const link_t *l = c->lists[s].forward; l != &c->lists[s]; l = l->forward)
    out.push_back(id_of_entry(reinterpret_cast<const cache_lib_entry_t *>(
        reinterpret_cast<const char *>(l) - offsetof(cache_lib_entry_t, link))));
  return out;
}

// What the cache should hold, kept beside it by the random test. Status 0 is free, 1 cached and
// unreferenced, 2 referenced, 3 locked, 4 locked and referenced, 5 allocated but not yet
// initialised. Each list has its most recently moved entry at the front, except where an entry is
// deliberately put at the back.
struct model_t {
  std::list<id_t> lists[CACHE_LIB_STATUSES];
  struct entry {
    uint32_t status = 0;
    // 0 means no key: the entry is free or still being initialised.
    uint64_t key = 0;
    int refs = 0;
  };
  std::map<id_t, entry> entries;
  // Holds cached entries only, so free and uninitialised ones cannot be found by key.
  std::map<uint64_t, id_t> keys;
  struct ref {
    // Stays when the entry is dropped; this is what lets a detached reference find the key again
    // later.
    uint64_t key;
    id_t entry;  // null when detached
  };
  std::map<cache_reference *, ref> refs;
  uint64_t max = 0;

  // Moves the entry to the front even when the status does not change, so setting the same status
  // again marks it as just used.
  void set_status(id_t e, uint32_t s) {
    lists[entries[e].status].remove(e);
    entries[e].status = s;
    lists[s].push_front(e);
  }
  bool is_locked(id_t e) { return entries[e].status == 3 || entries[e].status == 4; }
  // The status an entry takes on when someone references it: a locked one stays locked.
  uint32_t referenced(id_t e) { return is_locked(e) ? 4 : 2; }
  // The entry that the next assignment takes (null: a new one).
  id_t next_free() const { return lists[0].empty() ? nullptr : lists[0].front(); }
  void assign(id_t e, uint64_t key, uint32_t s) {
    // An unknown entry is one the cache has just created. It is put into list 0 first because
    // set_status takes it out of the list of its old status.
    if (entries.count(e) == 0) {
      entries[e] = {};
      lists[0].push_back(e);
    }
    entries[e].key = key;
    if (key != 0) keys[key] = e;
    set_status(e, s);
  }
  // Only records and counts the reference. Callers change the status themselves, since a copied
  // reference must not move the entry.
  void attach(cache_reference *r, id_t e) {
    refs[r] = {entries[e].key, e};
    ++entries[e].refs;
  }
  // A detached reference just disappears. Otherwise the last one to go moves the entry from 4 to 3
  // or from 2 to 1; while others remain, the entry keeps its place.
  void release(cache_reference *r) {
    const id_t e = refs[r].entry;
    refs.erase(r);
    if (e == nullptr) return;
    if (--entries[e].refs == 0) set_status(e, entries[e].status == 4 ? 3 : 1);
  }
  // References stay registered with their key but lose the entry. The entry goes to the front of
  // the free list, so the next assignment takes it.
  void drop(id_t e) {
    for (auto &[r, x] : refs)
      if (x.entry == e) x.entry = nullptr;
    entries[e].refs = 0;
    // Must come before the key is set to 0, or the wrong mapping would be erased.
    keys.erase(entries[e].key);
    entries[e].key = 0;
    set_status(e, 0);
  }
  // Takes from the front and puts to the front, so the moved entries end up reversed: a, b, c
  // arrives as c, b, a, ahead of what the target list already held.
  void move_list(uint32_t from, uint32_t to) {
    while (!lists[from].empty()) set_status(lists[from].front(), to);
  }
  // The least recently used unreferenced entry, or else, if allowed, the last referenced one.
  // Locked and uninitialised entries are never offered.
  id_t lowest(bool include_referenced) const {
    if (!lists[1].empty()) return lists[1].back();
    if (include_referenced && !lists[2].empty()) return lists[2].back();
    return nullptr;
  }
};

// ASSERT leaves only this function, so the caller has to look at HasFatalFailure afterwards.
void expect_same(const cache_lib_t *c, const model_t &m) {
  rs_cache_lib_check(c, CHECK_DEEP);
  for (uint32_t s = 0; s < CACHE_LIB_STATUSES; ++s)
    ASSERT_EQ(real_list(c, s), std::vector<id_t>(m.lists[s].begin(), m.lists[s].end())) << "list " << s;
  for (const auto &[r, x] : m.refs) {
    ASSERT_EQ(rs_cache_lib_reference_has_entry(r), x.entry != nullptr);
    // The key is compared for detached references as well.
    ASSERT_EQ(rs_cache_lib_reference_key(r), x.key);
    ASSERT_EQ(rs_cache_lib_reference_item(r), x.entry);
  }
  for (const auto &[k, e] : m.keys) ASSERT_EQ(rs_cache_lib_get_item(c, k), e);
  ASSERT_EQ(rs_cache_lib_entries(c), m.entries.size());
  // Room is what may still be created plus what is free. With max 12, 8 entries and 3 of them
  // free, it is 4 + 3 = 7.
  ASSERT_EQ(rs_cache_lib_room(c), m.max - m.entries.size() + m.lists[0].size());
  ASSERT_EQ(rs_cache_lib_is_full(c), m.entries.size() >= m.max && m.lists[0].empty());
  ASSERT_EQ(rs_cache_lib_locked_count(c), m.lists[3].size() + m.lists[4].size());
}

TEST(RsCacheLib, RandomOperationsMatchStatusListModel) {
  std::mt19937_64 rng(26);
  model_t m;
  // Keys are drawn from 1 to 30, more than fit in 12 entries, so the cache fills up and entries
  // must be evicted.
  m.max = 12;
  cache_lib_t *c = rs_cache_lib_create(false, 16, 4, m.max);
  // Takes over any free entries the new cache already has, in their order, since that order
  // decides which is used first.
  for (id_t e : real_list(c, 0)) m.entries[e] = {}, m.lists[0].push_back(e);
  // References to entries in status 5. They may only be initialised or deallocated, so the other
  // operations pass them by.
  std::vector<cache_reference *> initialising;
  // The map is ordered by address, so the seed fixes the position drawn but not which reference is
  // found there.
  auto any_ref = [&]() -> cache_reference * {
    if (m.refs.empty()) return nullptr;
    auto it = m.refs.begin();
    std::advance(it, static_cast<long>(rng() % m.refs.size()));
    return it->first;
  };
  // The owner's eviction: drop the least recently used unreferenced entry.
  auto make_room = [&]() {
    if (!rs_cache_lib_is_full(c)) return true;
    const id_t e = m.lowest(false);
    // Everything is referenced, locked or being initialised; the caller then skips its operation,
    // as adding to a full cache asserts.
    if (e == nullptr) return false;
    EXPECT_EQ(rs_cache_lib_lru_key(c, false), m.entries[e].key);
    // The key is read from the model before m.drop clears it.
    rs_cache_lib_drop_key(c, m.entries[e].key);
    m.drop(e);
    return true;
  };
  for (int step = 0; step < 5000; ++step) {
    const uint64_t key = 1 + rng() % 30;
    const bool cached = m.keys.count(key) == 1;
    uint8_t data[16];
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    switch (rng() % 16) {
      case 0:
      case 1:
        // A key already cached is skipped too: adding it again asserts.
        if (cached || !make_room()) break;
        {
          const id_t want = m.next_free();
          void *item = rs_cache_lib_add(c, key, data);
          // With no free entry the cache creates one, and its address cannot be foretold.
          if (want != nullptr) {
            EXPECT_EQ(item, want) << "free entries are reused front first";
          }
          EXPECT_EQ(std::memcmp(item, data, 16), 0);
          m.assign(item, key, 1);
        }
        break;
      case 2:
        if (cached || !make_room()) break;
        {
          cache_reference *r = nullptr;
          void *item = rs_cache_lib_insert(c, key, data, &r);
          // Goes straight to status 2, because the insert hands out a reference with the entry.
          m.assign(item, key, 2);
          m.attach(r, item);
        }
        break;
      case 3:
        if (!make_room()) break;
        {
          cache_reference *r = nullptr;
          void *item = rs_cache_lib_allocate(c, &r);
          // The entry has a reference but no key yet, so no lookup can reach it.
          m.assign(item, 0, 5);
          m.attach(r, item);
          initialising.push_back(r);
        }
        break;
      case 4:
        if (initialising.empty()) break;
        {
          cache_reference *r = initialising.back();
          initialising.pop_back();
          const id_t e = m.refs[r].entry;
          // A key that is in use cannot be given to the entry, so it is handed back; one time in
          // three that happens with an unused key too.
          if (cached || rng() % 3 == 0) {
            rs_cache_lib_deallocate(r);
            // Deallocating ends the reference itself, so it is removed and not merely detached.
            m.refs.erase(r);
            m.entries[e].refs = 0;
            m.set_status(e, 0);
          } else {
            rs_cache_lib_initialise_reference(c, r, key);
            m.entries[e].key = key;
            m.keys[key] = e;
            // The reference took key 0 when it was attached and now follows the entry.
            m.refs[r].key = key;
            m.set_status(e, 2);
          }
        }
        break;
      case 5: {
        cache_reference *r = nullptr;
        void *item = rs_cache_lib_get_reference(c, key, &r);
        ASSERT_EQ(item != nullptr, cached);
        if (item != nullptr) {
          m.set_status(item, m.referenced(item));
          m.attach(r, item);
        }
        break;
      }
      case 6:
      case 7: {
        // The count test keeps a detached reference, whose entry is null, from adding a null entry
        // to the model through operator[].
        cache_reference *r = any_ref();
        if (r == nullptr || (m.entries.count(m.refs[r].entry) && m.entries[m.refs[r].entry].status == 5))
          break;
        rs_cache_lib_reference_release(r);
        m.release(r);
        break;
      }
      case 8: {  // re-attach or read through a reference
        cache_reference *r = any_ref();
        if (r == nullptr) break;
        // Not null, so a detached reference must actively store null.
        void *item = reinterpret_cast<void *>(1);
        rs_cache_lib_get_referenced_item(r, &item);
        auto &x = m.refs[r];
        // The key has been cached again since the drop, so reading through the reference attaches
        // it to the new entry. An attached reference is read without moving its entry.
        if (x.entry == nullptr && m.keys.count(x.key)) {
          const id_t e = m.keys[x.key];
          m.attach(r, e);
          m.set_status(e, m.referenced(e));
        }
        EXPECT_EQ(item, m.refs[r].entry);
        break;
      }
      case 9: {
        cache_reference *r = any_ref();
        if (r == nullptr || m.refs[r].entry == nullptr || m.entries[m.refs[r].entry].status == 5) break;
        cache_reference *copy = rs_cache_lib_reference_create_copy(r);
        // The entry gains a reference but keeps its place in the list.
        m.attach(copy, m.refs[r].entry);
        break;
      }
      case 10:
        if (!cached) break;
        rs_cache_lib_lock_key(c, key);
        m.set_status(m.keys[key], m.entries[m.keys[key]].refs ? 4 : 3);
        break;
      case 11:
        // Unlocking an entry that is not locked asserts, so such keys are skipped.
        if (!cached || !m.is_locked(m.keys[key])) break;
        rs_cache_lib_unlock_key(c, key);
        m.set_status(m.keys[key], m.entries[m.keys[key]].status == 4 ? 2 : 1);
        break;
      case 12:
        if (rng() % 4) break;
        rs_cache_lib_unlock_all(c);
        m.move_list(4, 2);
        m.move_list(3, 1);
        break;
      case 13: {
        if (!cached) break;
        const id_t e = m.keys[key];
        // Promoting and demoting move the entry within the list of its present status and leave
        // the status alone.
        auto &l = m.lists[m.entries[e].status];
        l.remove(e);
        if (rng() % 2) {
          rs_cache_lib_promote_key(c, key);
          l.push_front(e);
        } else {
          rs_cache_lib_demote_key(c, key);
          l.push_back(e);
        }
        break;
      }
      case 14: {
        const bool include = rng() % 2;
        cache_reference *r = nullptr;
        void *item = rs_cache_lib_get_lowest(c, include, &r);
        const id_t e = m.lowest(include);
        ASSERT_EQ(item, e);
        if (e != nullptr) {
          // set_status puts the entry at the front of list 2, but the cache leaves it at the back,
          // so the next two lines move it there. Used while referenced, it remains the first
          // candidate for the next such call.
          m.set_status(e, 2);
          m.lists[2].remove(e);
          m.lists[2].push_back(e);
          m.attach(r, e);
        }
        break;
      }
      case 15:
        if (!cached || m.entries[m.keys[key]].status == 5) break;
        rs_cache_lib_drop_key(c, key);
        m.drop(m.keys.at(key));
        break;
    }
    expect_same(c, m);
    // Stops at the first difference, before later steps bury it.
    if (HasFatalFailure()) break;
  }
  // A walk over statuses 1 to 4 meets the lists in order, front to back.
  std::vector<id_t> walked, want;
  cache_lib_iterator_t *it = rs_cache_lib_get_first_reference(c, 1, 4);
  while (void *item = rs_cache_lib_iterator_item(it)) {
    walked.push_back(item);
    rs_cache_lib_iterator_next(it);
  }
  rs_cache_lib_iterator_destroy(it);
  for (uint32_t s = 1; s <= 4; ++s) want.insert(want.end(), m.lists[s].begin(), m.lists[s].end());
  EXPECT_EQ(walked, want);
  // The handles are copied because releasing them below no longer goes through the model.
  std::vector<cache_reference *> left;
  for (const auto &[r, x] : m.refs) left.push_back(r);
  rs_cache_lib_destroy(c);  // detaches every reference still held
  // References outlive the cache: each is detached but must still be released.
  for (cache_reference *r : left) {
    EXPECT_FALSE(r->entry != nullptr);
    rs_cache_lib_reference_release(r);
  }
}

TEST(RsCacheLib, EdgeCases) {
  core_capture capture;
  cache_lib_t *c = rs_cache_lib_create(false, 8, 2, 3);
  const uint64_t seven = 7;
  rs_cache_lib_add(c, 1, &seven);
  rs_cache_lib_add(c, 2, &seven);
  EXPECT_EQ(rs_cache_lib_entries(c), 2u);
  // The cache grows to its limit of three entries here, still without an assertion.
  rs_cache_lib_add(c, 3, &seven);
  EXPECT_EQ(rs_cache_lib_entries(c), 3u);
  EXPECT_TRUE(rs_cache_lib_is_full(c));
  EXPECT_TRUE(capture.asserts().empty());
  rs_cache_lib_add(c, 4, &seven);
  EXPECT_TRUE(capture.asserted("rs_cache_lib.expand_cache: Cache at max size."));
  // From here on the record covers only the second cache, whose steps are all expected to pass
  // without asserting.
  capture.clear();
  rs_cache_lib_destroy(c);

  c = rs_cache_lib_create(false, 8, 2, 12);
  cache_reference *r = nullptr;
  rs_cache_lib_insert(c, 7, &seven, &r);
  EXPECT_EQ(c->counts[2], 1u);
  rs_cache_lib_reference_release(r);
  EXPECT_EQ(c->counts[1], 1u);
  rs_cache_lib_add(c, 8, &seven);  // list 1 is now 8, 7: 7 at the back
  // The entry comes from the back of list 1, so this is key 7, and it goes to the back of list 2,
  // not the front.
  void *item = rs_cache_lib_get_lowest(c, false, &r);
  EXPECT_EQ(item, rs_cache_lib_get_item(c, 7));
  EXPECT_EQ(real_list(c, 2).back(), item);

  // Locked while referenced, then released, then unlocked by key.
  rs_cache_lib_lock_key(c, 7);
  EXPECT_EQ(c->counts[4], 1u);
  // The last reference goes, but the lock holds the entry in list 3.
  rs_cache_lib_reference_release(r);
  EXPECT_EQ(c->counts[3], 1u);
  EXPECT_TRUE(rs_cache_lib_is_locked(c, 7));
  rs_cache_lib_unlock_key(c, 7);
  EXPECT_EQ(c->counts[1], 2u);

  // A drop detaches a held reference; the key cached again re-attaches it.
  rs_cache_lib_get_reference(c, 7, &r);
  // The reference keeps key 7 although its entry is gone.
  rs_cache_lib_drop_key(c, 7);
  void *got = reinterpret_cast<void *>(1);
  EXPECT_EQ(rs_cache_lib_get_referenced_item(r, &got), nullptr);
  EXPECT_EQ(got, nullptr);
  EXPECT_FALSE(rs_cache_lib_reference_has_entry(r));
  const uint64_t nine = 9;
  void *again = rs_cache_lib_add(c, 7, &nine);
  // Reading through the old reference returns the new entry, with the value 9 instead of 7, and
  // references it again.
  EXPECT_EQ(rs_cache_lib_get_referenced_item(r, &got), again);
  EXPECT_EQ(*static_cast<uint64_t *>(got), 9u);
  EXPECT_EQ(c->counts[2], 1u);
  rs_cache_lib_reference_release(r);

  // Allocate, fill and initialise; or give it back.
  void *area = rs_cache_lib_allocate(c, &r);
  std::memcpy(area, &nine, 8);
  EXPECT_EQ(c->counts[5], 1u);
  // Key 9 now leads to the very area filled above.
  rs_cache_lib_initialise_reference(c, r, 9);
  EXPECT_EQ(rs_cache_lib_get_item(c, 9), area);
  rs_cache_lib_reference_release(r);
  // Allocating and giving back must leave the room as it was.
  const uint64_t room_before = rs_cache_lib_room(c);
  rs_cache_lib_allocate(c, &r);
  rs_cache_lib_deallocate(r);
  EXPECT_EQ(rs_cache_lib_room(c), room_before);
  EXPECT_FALSE(rs_cache_lib_contains(c, 10));

  cache_lib_iterator_t *it = nullptr;
  // Three locked and referenced entries unlock into list 2 reversed.
  cache_reference *held[3];
  for (uint64_t k = 20; k < 23; ++k) {
    rs_cache_lib_insert(c, k, &k, &held[k - 20]);
    rs_cache_lib_lock(held[k - 20]);
  }
  // Each lock moved its entry to the front, so list 4 reads 22, 21, 20; unlocking all turns that
  // into 20, 21, 22 at the front of list 2.
  const std::vector<id_t> locked = real_list(c, 4);
  rs_cache_lib_unlock_all(c);
  std::vector<id_t> reversed(locked.rbegin(), locked.rend());
  const std::vector<id_t> two = real_list(c, 2);
  EXPECT_EQ(std::vector<id_t>(two.begin(), two.begin() + 3), reversed);
  for (cache_reference *h : held) rs_cache_lib_reference_release(h);

  // A walk over the locked lists that unlocks what it visits meets each once.
  for (uint64_t k = 30; k < 34; ++k) {
    // Each item holds its own key, so the walk below can tell which entry it is on.
    rs_cache_lib_add(c, k, &k);
    rs_cache_lib_lock_key(c, k);
  }
  rs_cache_lib_get_reference(c, 30, &r);  // one of them referenced: list 4
  std::vector<uint64_t> unlocked;
  it = rs_cache_lib_get_first_reference(c, 3, 4);
  while (void *x = rs_cache_lib_iterator_item(it)) {
    unlocked.push_back(*static_cast<uint64_t *>(x));
    // Moves the entry under the iterator to list 1 or 2. The walk must still go on with the next
    // locked one and not follow the entry into its new list.
    rs_cache_lib_unlock_key(c, unlocked.back());
    rs_cache_lib_iterator_next(it);
  }
  rs_cache_lib_iterator_destroy(it);
  // Key 30 sits in list 4 and is met last, so the keys are sorted before comparing.
  std::sort(unlocked.begin(), unlocked.end());
  EXPECT_EQ(unlocked, (std::vector<uint64_t>{30, 31, 32, 33}));
  EXPECT_FALSE(rs_cache_lib_any_locked(c));
  rs_cache_lib_reference_release(r);
  for (uint64_t k = 30; k < 34; ++k) rs_cache_lib_drop_key(c, k);

  // An iterator over 1 and 2, dropping at every step, empties both.
  rs_cache_lib_get_reference(c, 8, &r);
  it = rs_cache_lib_get_first_reference(c, 1, 2);
  int dropped = 0;
  while (rs_cache_lib_iterator_item(it) != nullptr) {
    // Dropping also moves the iterator on, so the loop has no call to next.
    rs_cache_lib_iterator_drop(it, nullptr);
    ++dropped;
  }
  rs_cache_lib_iterator_destroy(it);
  // The keys left are 7, 8, 9, 20, 21 and 22.
  EXPECT_EQ(dropped, 6);
  EXPECT_TRUE(rs_cache_lib_is_empty(c));
  rs_cache_lib_check(c, CHECK_DEEP);
  EXPECT_TRUE(capture.asserts().empty());
  rs_cache_lib_reference_release(r);  // detached by the drop
  rs_cache_lib_destroy(c);
}

TEST(RsCacheLib, PointerCacheDropsHandBackItems) {
  int a = 1, b = 2;
  // When pointers are stored the item size of 99 is ignored, and item_size is 0.
  cache_lib_t *c = rs_cache_lib_create(true, 99, 1, 4);
  EXPECT_TRUE(rs_cache_lib_stores_pointers(c));
  EXPECT_EQ(c->item_size, 0u);
  cache_reference *r = nullptr;
  // The item is the caller's pointer itself, not a copy of what it points to.
  EXPECT_EQ(rs_cache_lib_insert(c, 5, &a, &r), &a);
  rs_cache_lib_add(c, 6, &b);
  void *item = nullptr;
  // Drops the entry, gives up the reference and hands back the stored pointer, so r must not be
  // used again.
  rs_cache_lib_drop_release(r, &item);
  EXPECT_EQ(item, &a);
  rs_cache_lib_drop_release_key(c, 6, &item);
  EXPECT_EQ(item, &b);
  // Key 6 is gone by now. item still holds &b, so the null must have been stored by this call.
  rs_cache_lib_drop_release_key(c, 6, &item);
  EXPECT_EQ(item, nullptr);
  rs_cache_lib_add(c, 7, &a);
  cache_lib_iterator_t *it = rs_cache_lib_get_first_reference(c, 1, 4);
  rs_cache_lib_iterator_drop(it, &item);
  EXPECT_EQ(item, &a);
  EXPECT_EQ(rs_cache_lib_iterator_item(it), nullptr);
  rs_cache_lib_iterator_destroy(it);
  rs_cache_lib_check(c, CHECK_DEEP);
  rs_cache_lib_destroy(c);
}

TEST(RsCacheLib, MisuseAsserts) {
  core_capture capture;
  cache_lib_t *c = rs_cache_lib_create(false, 8, 1, 4);
  cache_lib_t *p = rs_cache_lib_create(true, 0, 1, 4);
  cache_reference *r = nullptr, *other = nullptr;
  void *item = nullptr;
  const uint64_t v = 1;
  // Key 3 stays cached, referenced and unlocked through the cases; several need it in just that
  // state.
  rs_cache_lib_insert(c, 3, &v, &r);
  const struct {
    // The calls share both caches and r, and run in the order of the table.
    std::function<void()> call;
    const char *text;
  } cases[] = {
      {[&] { rs_cache_lib_create(false, 8, 0, 0); }, "rs_cache_lib_create: Maximum entries less than 1."},
      {[&] { rs_cache_lib_check(c, 7); }, "rs_cache_lib_check: Invalid check strength."},
      {[&] { rs_cache_lib_check(nullptr, CHECK_QUICK); }, "rs_cache_lib_check: Cache is NULL."},
      {[&] { rs_cache_lib_add(c, 0, &v); }, "rs_cache_lib_add: Zero key"},
      {[&] { rs_cache_lib_insert(c, 0, &v, &r); }, "rs_cache_lib_insert: Zero key"},
      {[&] { rs_cache_lib_insert(c, 4, &v, nullptr); }, "rs_cache_lib_insert: NULL reference handle."},
      {[&] { rs_cache_lib_add(c, 3, &v); }, "rs_cache_lib.assign_free_entry: Already mapped."},
      {[&] { rs_cache_lib_allocate(p, &other); }, "rs_cache_lib_allocate: Attempt to call when using pointers."},
      {[&] { rs_cache_lib_get_reference(c, 3, nullptr); },
       "rs_cache_lib_get_reference: Passed NULL handle for reference."},
      {[&] { rs_cache_lib_get_lowest(c, true, nullptr); }, "rs_cache_lib_get_lowest: Passed NULL handle."},
      {[&] { rs_cache_lib_unlock(r); }, "rs_cache_lib_unlock: Attempt to unlock unlocked entry."},
      {[&] { rs_cache_lib_unlock_key(c, 3); }, "rs_cache_lib_unlock_key: Attempt to unlock unlocked entry."},
      {[&] { rs_cache_lib_unlock_key(c, 99); }, "rs_cache_lib_unlock_key: Attempt to unlock non-present entry."},
      {[&] { rs_cache_lib_get_referenced_item(r, nullptr); }, "rs_cache_lib_get_referenced_item: Null handle."},
      {[&] { rs_cache_lib_drop_key(p, 1); }, "rs_cache_lib_drop_key: Attempt to drop pointer entry."},
      {[&] { rs_cache_lib_drop_release_key(c, 3, &item); },
       "rs_cache_lib_drop_release_key: Attempt to drop non entry."},
      {[&] { rs_cache_lib_drop_release_key(p, 3, nullptr); },
       "rs_cache_lib_drop_release_key: NULL data handle."},
      {[&] { rs_cache_lib_are_status(c, 6); }, "rs_cache_lib_are_status: Invalid status."},
      {[&] { rs_cache_lib_get_first_reference(c, 0, 2); },
       "rs_cache_lib_get_first_reference: first_status too low."},
      {[&] { rs_cache_lib_get_first_reference(c, 1, 5); },
       "rs_cache_lib_get_first_reference: last_status too high."},
      {[&] { rs_cache_lib_get_first_reference(c, 3, 2); },
       "rs_cache_lib_get_first_reference: first_status > last_status."},
      {[&] { rs_cache_lib_initialise_reference(c, r, 5); },
       "rs_cache_lib_initialise_reference: Attempt initialise cache item not being initialised."},
      {[&] { rs_cache_lib_deallocate(r); },
       "rs_cache_lib_deallocate: Attempt to deallocate cache item not being initialised."},
      {[&] {
         cache_lib_iterator_t *it = rs_cache_lib_get_first_reference(c, 1, 4);
         // The second step is past the end only because key 3 is the single entry in the walk.
         rs_cache_lib_iterator_next(it);
         rs_cache_lib_iterator_next(it);
         rs_cache_lib_iterator_destroy(it);
       },
       "rs_cache_lib_iterator_next: Iterator already at end."},
      {[&] {
         cache_lib_iterator_t *it = rs_cache_lib_get_first_reference(c, 1, 4);
         // The iterator stands on this entry, which is what makes the drop a misuse.
         rs_cache_lib_drop_key(c, 3);
         rs_cache_lib_iterator_destroy(it);
       },
       "rs_cache_lib.drop_entry: Attempt to drop entry with active iterator."},
  };
  for (const auto &k : cases) {
    // Cleared each time, so the text must come from this very call.
    capture.clear();
    k.call();
    EXPECT_TRUE(capture.asserted(k.text)) << k.text;
  }
  rs_cache_lib_reference_release(r);
  rs_cache_lib_destroy(c);
  rs_cache_lib_destroy(p);
}

}  // namespace
