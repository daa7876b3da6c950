// Intrusive circular lists: order of insertion and removal, counts, splicing
// two rings into one and back, and the pointer checks.
#include "lib_quillon_c/text/link.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

struct item {
  int value;
  link_t link;
};

// Steps back from the embedded link to the item that holds it. It must not be given a bare list
// head, which has no item around it.
item *of(link_t *l) { return reinterpret_cast<item *>(reinterpret_cast<char *>(l) - offsetof(item, link)); }

std::vector<int> values(link_t *head) {
  std::vector<int> out;
  // link_next returns null on reaching the head, so the loop ends before of() could be applied to
  // the head.
  for (link_t *l = link_next(head, head); l; l = link_next(head, l)) out.push_back(of(l)->value);
  return out;
}

TEST(Link, InsertRemoveAndPop) {
  link_t head;
  link_init(&head);
  EXPECT_TRUE(link_is_empty(&head));
  // The count includes the head, so an empty list counts 1 and one with three items counts 4.
  EXPECT_EQ(link_count(&head), 1u);
  EXPECT_EQ(link_pop_front(&head), nullptr);
  // Popping from an empty list must leave the head linked to itself.
  EXPECT_EQ(head.forward, &head);
  item a{1, {}}, b{2, {}}, c{3, {}};
  link_insert_before(&head, &a.link);  // tail
  link_insert_before(&head, &b.link);
  link_insert_after(&head, &c.link);   // front
  EXPECT_EQ(values(&head), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(link_count(&head), 4u);
  EXPECT_TRUE(link_contains(&head, &b.link));
  EXPECT_EQ(link_prev(&head, &c.link), nullptr);
  // The second argument is the one that moves: 2 goes in front of 3, turning 3, 1, 2 into 2, 3, 1.
  link_move_before(&c.link, &b.link);
  EXPECT_EQ(values(&head), (std::vector<int>{2, 3, 1}));
  link_check_ring(&head);
  EXPECT_EQ(of(link_pop_back(&head))->value, 1);
  EXPECT_EQ(of(link_pop_front(&head))->value, 2);
  link_remove(&c.link);
  EXPECT_TRUE(link_is_empty(&head));
  EXPECT_FALSE(link_contains(&head, &c.link));
}

TEST(Link, SpliceJoinsAndSplitsRings) {
  link_t h1, h2;
  link_init(&h1);
  link_init(&h2);
  item x[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
  link_insert_before(&h1, &x[0].link);
  link_insert_before(&h1, &x[1].link);
  link_insert_before(&h2, &x[2].link);
  link_insert_before(&h2, &x[3].link);
  // The joined ring holds four items and both heads, six links in all. values() cannot be used
  // here, because it would take h2 for a link inside an item.
  link_splice(&h1, &h2);
  EXPECT_EQ(link_count(&h1), 6u);
  EXPECT_TRUE(link_contains(&h1, &h2));
  link_check_ring(&h1);
  link_splice(&h1, &h2);  // the same call splits them again
  EXPECT_EQ(values(&h1), (std::vector<int>{1, 2}));
  EXPECT_EQ(values(&h2), (std::vector<int>{3, 4}));
  link_splice_after(&h2, &h1);
  EXPECT_EQ(link_count(&h2), 6u);
}

TEST(Link, ChecksNameTheBrokenPointer) {
  link_t head, other;
  link_init(&head);
  link_init(&other);
  item a{1, {}};
  link_insert_before(&head, &a.link);
  // The capture must exist before the checks that fail, so their assertion texts are collected and
  // the test can go on.
  core_capture capture;
  link_check(&a.link);
  EXPECT_TRUE(capture.asserts().empty());
  // With a single item, both neighbours of a are the head, so changing one pointer of the head
  // breaks exactly one direction.
  head.backward = &other;  // a.forward.backward no longer leads back
  link_check(&a.link);
  EXPECT_TRUE(capture.asserted("Bad forwards pointer (backwards is OK)."));
  // The backward pointer is repaired first, so that the next check sees the other fault alone.
  head.backward = &a.link;
  head.forward = &other;  // a.backward.forward no longer leads back
  link_check(&a.link);
  EXPECT_TRUE(capture.asserted("Bad backwards pointer (forwards is OK)."));
  // head.forward still points to other, so both directions are now broken.
  head.backward = &other;
  link_check(&a.link);
  EXPECT_TRUE(capture.asserted("Bad backwards and forwards pointers."));
}

}  // namespace
