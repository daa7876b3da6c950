// Stream buffers: normal and shared buffers, mapping through the runtime
// and through a server access (mapped once however often it is asked), a
// segment smaller than the buffer, and the retrieve stream's budget (the
// three numbers of the refusal, shared buffers never charged, requests of
// a hostile client refused as errors).
#include "vuridodid/lib/base/bp_stream_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/shared_memory.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_server_access.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

constexpr uint64_t MiB = 1024 * 1024;

// A POSIX segment of the given size, removed at the end.
class segment {
 public:
  // The name is filled in by the creation call, so tests must ask name() for it. EXPECT is used
  // because gtest's ASSERT macros return from the function, which a constructor does not allow.
  explicit segment(uint64_t size) {
    rope_init_str(&name_, "");
    error_stack_t *e = rs_shared_memory_create("vstbuf", size, 0600, &name_);
    EXPECT_EQ(e, nullptr);
    es_free(e);
  }
  // Removal works on a handle, so the segment is opened again by name, and the rope can be
  // finalised only after that. The handle is not mapped here, so there is nothing to unmap.
  ~segment() {
    shared_memory_t *s = nullptr;
    if (rs_shared_memory_open(&name_, SHARED_MEMORY_POSIX, SHARED_MEMORY_READ, &s) == nullptr) {
      es_free(rs_shared_memory_remove(s));
      rs_shared_memory_destroy(s);
    }
    rope_finalise(&name_);
  }
  const rope_t *name() const { return &name_; }

 private:
  rope_t name_;
};

// A server access that maps each segment once and counts references, as
// the stream transactions' segment registry does.
struct counting_access {
  // Each name has its handle and the number of mappings not yet released. A null handle means not
  // mapped; the entry stays after the last release so that a test can look at it.
  std::map<std::string, std::pair<shared_memory_t *, int>> mapped;
  // The first number counts attempts to open a segment, not requests for it, while the second
  // counts each release. Two buffers on one segment therefore give 1 and 2.
  int maps = 0;
  int releases = 0;
  bp_server_access_t access;

  static error_stack_t *map(void *context, const rope_t *name, uint32_t kind, shared_memory_t **out) {
    auto *self = static_cast<counting_access *>(context);
    // A name seen for the first time gets a null handle and a count of 0 from operator[], which
    // leads into the opening branch below.
    auto &slot = self->mapped[rope_str(name)];
    if (slot.first == nullptr) {
      ++self->maps;
      error_stack_t *e = rs_shared_memory_open(name, kind, SHARED_MEMORY_READ_WRITE, &slot.first);
      // A failed open returns before the count is raised, so the caller owes no release for it.
      if (e != nullptr) return e;
    }
    ++slot.second;
    *out = slot.first;
    return nullptr;
  }
  static void release(void *context, const rope_t *name) {
    auto *self = static_cast<counting_access *>(context);
    ++self->releases;
    auto &slot = self->mapped[rope_str(name)];
    // Only the last release unmaps. Clearing the handle afterwards makes a later request open the
    // segment afresh instead of using a destroyed one.
    if (--slot.second == 0) {
      es_free(rs_shared_memory_unmap(slot.first));
      rs_shared_memory_destroy(slot.first);
      slot.first = nullptr;
    }
  }
  static constexpr bp_server_access_ops_t ops = {map, release, nullptr};
  // The context is this object's own address, so it has to stay in place and outlive the buffers
  // that were given the access.
  counting_access() : access{&ops, this} {}
};

TEST(StreamBuffer, NormalBuffers) {
  char memory[64] = "0123456789";
  // The buffer borrows the caller's array. Mapping returns its start plus the offset, and an
  // offset of 63 in 64 bytes is the largest allowed, with 1 byte remaining.
  bp_stream_buffer_t *b = bp_stream_buffer_create(memory, sizeof memory);
  EXPECT_EQ(bp_stream_buffer_get_type(b), BP_STREAM_BUFFER_NORMAL);
  bp_stream_buffer_set_offset(b, 3);
  void *at = nullptr;
  ASSERT_EQ(bp_stream_buffer_map(b, &at), nullptr);
  EXPECT_EQ(at, memory + 3);
  bp_stream_buffer_set_offset(b, sizeof memory - 1);
  EXPECT_EQ(bp_stream_buffer_get_remaining(b), 1u);
  bp_stream_buffer_destroy(b, nullptr);  // the caller's memory stays
  EXPECT_STREQ(memory, "0123456789");

  b = bp_stream_buffer_alloc(4096);
  // The pointer has to be null again before each mapping, since a non-null output is taken as one
  // already in use.
  at = nullptr;
  ASSERT_EQ(bp_stream_buffer_map(b, &at), nullptr);
  // Writing the full length lets a memory checker notice an allocation that is too small. This
  // buffer owns its memory, so the destroy below frees it.
  memset(at, 0xA5, 4096);
  bp_stream_buffer_destroy(b, nullptr);
}

TEST(StreamBuffer, MisuseAsserts) {
  core_capture capture;
  char memory[8];
  bp_stream_buffer_t *b = bp_stream_buffer_create(memory, sizeof memory);
  // An offset equal to the length would leave nothing to map. It is refused and the old offset of
  // 0 stays.
  bp_stream_buffer_set_offset(b, 8);
  EXPECT_TRUE(capture.asserted("Offset exceeds length."));
  EXPECT_EQ(bp_stream_buffer_get_offset(b), 0u);
  // The output pointer already holds an address, which mapping refuses to overwrite.
  void *used = memory;
  es_free(bp_stream_buffer_map(b, &used));
  EXPECT_TRUE(capture.asserted("Buffer container is in use."));
  es_free(bp_stream_buffer_map(b, nullptr));
  EXPECT_TRUE(capture.asserted("Null output buffer."));
  EXPECT_EQ(bp_stream_buffer_get_segment_name(b), nullptr);
  EXPECT_TRUE(capture.asserted("Buffer type must be shared."));
  bp_stream_buffer_destroy(b, nullptr);
  bp_stream_buffer_destroy(bp_stream_buffer_alloc(0), nullptr);
  EXPECT_TRUE(capture.asserted("Zero buffer length."));
}

TEST(StreamBuffer, SharedThroughTheRuntime) {
  segment seg(8192);
  // Without a server access the buffer opens the segment itself, and does so at mapping time: the
  // segment id is -1 until then.
  bp_stream_buffer_t *b = bp_stream_buffer_create_shared(nullptr, seg.name(), SHARED_MEMORY_POSIX, 8192);
  EXPECT_TRUE(rope_equal(bp_stream_buffer_get_segment_name(b), seg.name(), false));
  EXPECT_EQ(bp_stream_buffer_get_segment_id(b), -1);
  bp_stream_buffer_set_offset(b, 100);
  void *first = nullptr;
  ASSERT_EQ(bp_stream_buffer_map(b, &first), nullptr);
  EXPECT_GE(bp_stream_buffer_get_segment_id(b), 0);
  memcpy(first, "shared", 6);
  // The second mapping must reuse the first one. A new one could land at another address and would
  // need its own unmapping.
  void *second = nullptr;
  ASSERT_EQ(bp_stream_buffer_map(b, &second), nullptr);
  EXPECT_EQ(second, first);
  bp_stream_buffer_destroy(b, nullptr);

  // The bytes are in the segment itself.
  shared_memory_t *check = nullptr;
  // A second, read-only handle sees the bytes at offset 100, so the write reached the segment and
  // not a private copy.
  ASSERT_EQ(rs_shared_memory_open(seg.name(), SHARED_MEMORY_POSIX, SHARED_MEMORY_READ, &check), nullptr);
  EXPECT_EQ(memcmp(static_cast<char *>(rs_shared_memory_address(check)) + 100, "shared", 6), 0);
  es_free(rs_shared_memory_unmap(check));
  rs_shared_memory_destroy(check);
}

TEST(StreamBuffer, SharedThroughServerAccessMapsOnce) {
  segment seg(4096);
  counting_access server;
  bp_stream_buffer_t *a = bp_stream_buffer_create_shared(&server.access, seg.name(), SHARED_MEMORY_POSIX, 4096);
  bp_stream_buffer_t *b = bp_stream_buffer_create_shared(&server.access, seg.name(), SHARED_MEMORY_POSIX, 4096);
  bp_stream_buffer_set_offset(b, 10);
  void *pa = nullptr, *pb = nullptr, *again = nullptr;
  ASSERT_EQ(bp_stream_buffer_map(a, &pa), nullptr);
  ASSERT_EQ(bp_stream_buffer_map(b, &pb), nullptr);
  ASSERT_EQ(bp_stream_buffer_map(b, &again), nullptr);
  // Both buffers share one base address and differ only by the offset of the second.
  EXPECT_EQ(static_cast<char *>(pb), static_cast<char *>(pa) + 10);
  EXPECT_EQ(again, pb);
  EXPECT_EQ(server.maps, 1);
  bp_stream_buffer_destroy(a, nullptr);
  bp_stream_buffer_destroy(b, nullptr);
  EXPECT_EQ(server.releases, 2);
  // Two releases brought the count to 0, so the repeated mapping of the second buffer did not ask
  // the server again. Had it done so, the count would stand at 3 - 2 = 1 and the handle would
  // still be there.
  EXPECT_EQ(server.mapped[rope_str(seg.name())].first, nullptr);
}

TEST(StreamBuffer, SegmentSmallerThanBufferIsAnError) {
  segment seg(4096);
  counting_access server;
  // The same check runs without and with a server access. The cast gives both list elements one
  // type, which the loop needs.
  for (bp_server_access_t *access : {static_cast<bp_server_access_t *>(nullptr), &server.access}) {
    bp_stream_buffer_t *b = bp_stream_buffer_create_shared(access, seg.name(), SHARED_MEMORY_POSIX, 4096 * 4);
    void *at = nullptr;
    // The buffer claims 16384 bytes of a 4096-byte segment. The size is known only once the
    // segment is open, so the refusal has to undo the opening.
    error_stack_t *e = bp_stream_buffer_map(b, &at);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), ES_CODE_INVALID_ARGUMENT);
    EXPECT_NE(std::string(es_message(e, 0)).find("Buffer length exceeds shared memory segment size."),
              std::string::npos);
    es_free(e);
    EXPECT_EQ(at, nullptr);
    bp_stream_buffer_destroy(b, nullptr);
  }
  EXPECT_EQ(server.maps, 1);
  EXPECT_EQ(server.releases, 1);  // the refused mapping was given back
}

TEST(StreamBuffer, MissingSegmentIsAnError) {
  rope_t *name = rope_create_str("/vstbuf_no_such_segment");
  // Creating the buffer does not look for the segment, so a missing one shows up at the mapping.
  // The buffer still has to be destroyed after that failure.
  bp_stream_buffer_t *b = bp_stream_buffer_create_shared(nullptr, name, SHARED_MEMORY_POSIX, 4096);
  void *at = nullptr;
  error_stack_t *e = bp_stream_buffer_map(b, &at);
  EXPECT_NE(e, nullptr);
  es_free(e);
  bp_stream_buffer_destroy(b, nullptr);
  rope_destroy(name);
}

// A segment type the peer names but this system cannot open (type 2 on
// POSIX, 1 and 3 on Windows, and types nobody knows) is refused as an
// error through both mapping paths, never passed down to an assertion.
TEST(StreamBuffer, SegmentTypesThisSystemCannotOpenAreRefused) {
  rope_t *name = rope_create_str("/vstbuf_kind");
  int refused = 0;
  const uint32_t kinds[] = {0, SHARED_MEMORY_POSIX, SHARED_MEMORY_WINDOWS, SHARED_MEMORY_XSI, 7};
  for (uint32_t kind : kinds) {
    // Kinds that this system can open are skipped, so one list serves every platform. The counter
    // makes sure that the loop did not skip them all and pass without testing anything.
    if (rs_shared_memory_kind_opens(kind)) continue;
    ++refused;
    for (bool through_server : {false, true}) {
      counting_access server;
      core_capture capture;
      bp_stream_buffer_t *b =
          bp_stream_buffer_create_shared(through_server ? &server.access : nullptr, name, kind, 4096);
      void *at = nullptr;
      error_stack_t *e = bp_stream_buffer_map(b, &at);
      ASSERT_NE(e, nullptr) << kind;
      EXPECT_EQ(es_get_code(e), ES_CODE_NOT_SUPPORTED) << kind;
      EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find("Shared memory segments of type " +
                                                              std::to_string(kind) + " are not available"),
                std::string::npos)
          << es_text(e, ES_LAYOUT_LINE);
      // The kind is checked before the server is asked, so a refused request leaves no reference
      // behind.
      EXPECT_EQ(server.maps, 0) << kind;
      EXPECT_TRUE(capture.asserts().empty()) << kind;
      es_free(e);
      bp_stream_buffer_destroy(b, nullptr);
    }
  }
  EXPECT_GE(refused, 3);  // 0, 7 and the known kinds of the other system
  rope_destroy(name);
}

TEST(RetrieveBufferBudget, ChargesNormalBuffersOnly) {
  // The first two fields are the limit and the amount in use. With 90 of 100 MiB taken, 20 more
  // would make 110 and must be refused without changing the amount.
  bp_retrieve_buffer_budget_t budget = {100 * MiB, 90 * MiB, nullptr};
  bp_stream_buffer_t *b = nullptr;
  error_stack_t *e = bp_retrieve_buffer_budget_create(&budget, nullptr, BP_STREAM_BUFFER_NORMAL, 20 * MiB, 0,
                                                      0, nullptr, &b);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_VD_LIMIT);
  EXPECT_STREQ(es_message(e, 0),
               "Request would exceed the server's retrieve stream buffer memory limit. Limit 104857600, "
               "used 94371840, requested 20971520.");
  es_free(e);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(budget.in_use, 90 * MiB);

  // 90 + 10 reaches the limit exactly and is allowed. The full length is charged, whatever the
  // offset.
  ASSERT_EQ(bp_retrieve_buffer_budget_create(&budget, nullptr, BP_STREAM_BUFFER_NORMAL, 10 * MiB, 5, 0,
                                             nullptr, &b),
            nullptr);
  EXPECT_EQ(budget.in_use, 100 * MiB);
  EXPECT_EQ(bp_stream_buffer_get_offset(b), 5u);
  // Release destroys the buffer as well as giving back its charge, so no separate destroy follows.
  bp_retrieve_buffer_budget_release(&budget, b);
  EXPECT_EQ(budget.in_use, 90 * MiB);

  // A shared buffer larger than what is left is not charged.
  rope_t *name = rope_create_str("/vstbuf_unmapped");
  // 50 MiB is more than the 10 MiB left. Creation does not open the segment, so the name need not
  // exist.
  ASSERT_EQ(bp_retrieve_buffer_budget_create(&budget, nullptr, BP_STREAM_BUFFER_SHARED, 50 * MiB, 0,
                                             SHARED_MEMORY_POSIX, name, &b),
            nullptr);
  EXPECT_EQ(bp_stream_buffer_get_type(b), BP_STREAM_BUFFER_SHARED);
  EXPECT_EQ(budget.in_use, 90 * MiB);
  // Release has to look at the buffer's type too. Subtracting 50 MiB that were not charged would
  // leave 40 in use and let later requests pass the limit.
  bp_retrieve_buffer_budget_release(&budget, b);
  EXPECT_EQ(budget.in_use, 90 * MiB);
  rope_destroy(name);
}

TEST(RetrieveBufferBudget, HostileRequestsAreErrors) {
  rope_t *name = rope_create_str("/vstbuf_x");
  // The cases are a zero length for both types, an offset equal to or past the length, a shared
  // buffer without a name, and an unknown type.
  struct Case {
    uint32_t type;
    uint64_t length, offset;
    const rope_t *name;
  } cases[] = {
      {BP_STREAM_BUFFER_NORMAL, 0, 0, nullptr},  {BP_STREAM_BUFFER_SHARED, 0, 0, name},
      {BP_STREAM_BUFFER_NORMAL, 16, 16, nullptr}, {BP_STREAM_BUFFER_SHARED, 16, 99, name},
      {BP_STREAM_BUFFER_SHARED, 16, 0, nullptr},  {0x12345678u, 16, 0, nullptr},
  };
  core_capture capture;
  for (const Case &c : cases) {
    // 1 MiB is far more than the 16 bytes asked for, so the budget cannot be the reason for a
    // refusal.
    bp_retrieve_buffer_budget_t budget = {MiB, 0, nullptr};
    bp_stream_buffer_t *b = nullptr;
    error_stack_t *e = bp_retrieve_buffer_budget_create(&budget, nullptr, c.type, c.length, c.offset,
                                                        SHARED_MEMORY_POSIX, c.name, &b);
    EXPECT_NE(e, nullptr) << c.length << " " << c.offset;
    EXPECT_EQ(es_get_code(e), ES_CODE_INVALID_ARGUMENT);
    es_free(e);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(budget.in_use, 0u);
  }
  // The plain buffer functions assert on a zero length or a bad offset, so creation through the
  // budget has to check the request before it calls them.
  EXPECT_TRUE(capture.asserts().empty());
  rope_destroy(name);
}

// Requests as a hostile client might send them: random types, lengths,
// offsets and segments. Each is an error or a buffer, never an assertion.
TEST(RetrieveBufferBudget, RandomRequests) {
  segment seg(4096);
  counting_access server;
  std::mt19937_64 random(20261217);
  core_capture capture;
  bp_retrieve_buffer_budget_t budget = {8 * MiB, 0, nullptr};
  rope_t *missing = rope_create_str("/vstbuf_missing");
  const uint32_t types[] = {BP_STREAM_BUFFER_NORMAL, BP_STREAM_BUFFER_SHARED, 0, 0xFFFFFFFFu};
  for (int i = 0; i < 2000; ++i) {
    // One draw steers the choices below, each from a different part of its bits, and further draws
    // supply the lengths and offsets.
    uint64_t r = random();
    uint32_t type = types[r % 4];
    // About a third of the lengths use the full 64-bit range. The rest stay below 16 KiB, so a
    // shared buffer may fit the 4096-byte segment or exceed it.
    uint64_t length = (r >> 8) % 3 == 0 ? random() : random() % (16 * 1024);
    // Half of the offsets are unrestricted and half lie within the length. The test for 0 avoids a
    // division by zero.
    uint64_t offset = (r >> 16) % 2 == 0 ? random() : (length != 0 ? random() % length : 0);
    const rope_t *name = (r >> 24) % 3 == 0 ? missing : seg.name();
    bp_server_access_t *access = (r >> 32) % 2 == 0 ? &server.access : nullptr;
    bp_stream_buffer_t *b = nullptr;
    error_stack_t *e = bp_retrieve_buffer_budget_create(&budget, access, type, length, offset,
                                                        SHARED_MEMORY_POSIX, name, &b);
    if (e != nullptr) {
      EXPECT_EQ(b, nullptr);
      es_free(e);
      continue;
    }
    ASSERT_NE(b, nullptr);
    void *at = nullptr;
    e = bp_stream_buffer_map(b, &at);
    if (e == nullptr) {
      EXPECT_LT(offset, length);
      // Filling everything from the offset to the end would fault or be caught by a memory checker
      // if a mapping were shorter than the buffer claims.
      memset(at, 0x5A, static_cast<size_t>(bp_stream_buffer_get_remaining(b)));
    }
    es_free(e);
    // The buffer is released even when its mapping failed. Only one lives at a time, so the charge
    // must return to 0 in each round; a leak would slowly fill the 8 MiB and turn later requests
    // into refusals.
    bp_retrieve_buffer_budget_release(&budget, b);
    EXPECT_EQ(budget.in_use, 0u);
  }
  // gtest evaluates the streamed message only on failure, so front() is not called on an empty
  // list.
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts().front();
  // Each mapping from the server must have been given back, including those refused because the
  // segment was too small.
  for (auto &slot : server.mapped) EXPECT_EQ(slot.second.second, 0) << slot.first;
  rope_destroy(missing);
}

}  // namespace
