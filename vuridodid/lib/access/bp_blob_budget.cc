// The BLOB budget (see bp_blob_budget.h).
#include "vuridodid/lib/access/bp_blob_budget.h"

#include <cstring>
#include <limits>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/hash_table.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/base/bp_settings.h"

namespace {

// Rations BLOB operations by the number of bytes processed. Every window of bytes begun adds a
// fixed number of reads and writes to two allowances, and operations selected in the mask draw on
// them. Callers ask first and charge separately, so an allowance can go below zero and later
// windows pay off the debt. Cluster header writes take their own path through a set of cluster
// numbers, so that a cluster already in the set is not charged again. The asking and charging
// calls treat a null budget as no limit. The last functions turn the mask into text and back and
// check its range.
const char *const kOperationNames[BP_BLOB_BUDGET_OPERATION_COUNT] = {
    "ClusterHeaderReads", "ClusterHeaderWrites", "IndexBucketReads"};

struct cost_t {
  int64_t read, write;
};
// Indexed like kOperationNames, and the same index is the operation's bit in the mask; the two
// tables must keep one order.
const cost_t kCosts[BP_BLOB_BUDGET_OPERATION_COUNT] = {{1, 0}, {0, 1}, {1, 0}};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Costs are 0 or 1, so the subtraction can overflow only downwards, hence the smallest value.
int64_t sub_clamped(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? kMin : r;
}

// a + n x count, held at the largest value.
int64_t grow_clamped(int64_t a, uint64_t n, int64_t count) {
  int64_t grant, r;
  // A negative count means no limit and leaves a as it is. Otherwise a = -2, n = 3 and count = 10
  // give 28; a product or sum that does not fit gives kMax.
  if (count < 0 || n > static_cast<uint64_t>(kMax) ||
      __builtin_mul_overflow(static_cast<int64_t>(n), count, &grant) ||
      __builtin_add_overflow(a, grant, &r))
    return count < 0 ? a : kMax;
  return r;
}

bool valid_operation(int operation) {
  // The number is used as a table index and a shift width, so it has to be in range before either
  // use.
  if (operation >= 0 && operation < BP_BLOB_BUDGET_OPERATION_COUNT) return true;
  RS_FAIL("Not a valid BLOB budget operation: %d.", operation);
  return false;
}

bool in_mask(const bp_blob_budget_t *b, int operation) {
  return (b->mask & (uint64_t{1} << operation)) != 0;
}

// The grant test shared by reads and the cluster calls.
bool allowed(const bp_blob_budget_t *b, int operation) {
  // An operation outside the mask is not budgeted and passes whatever the allowances are.
  if (b == nullptr || !in_mask(b, operation)) return true;
  const cost_t &c = kCosts[operation];
  // A count of -1 switches this side off. A cost of 0 still exceeds a negative allowance, so reads
  // overdrawn to -1 also hold back budgeted header writes.
  if (b->read_count != -1 && c.read > b->read_allowance) return false;
  return b->write_count == -1 || c.write <= b->write_allowance;
}

void charge(bp_blob_budget_t *b, int operation) {
  if (!in_mask(b, operation)) return;
  // Nothing is tested here: charging 1 against an allowance of 0 leaves -1.
  b->write_allowance = sub_clamped(b->write_allowance, kCosts[operation].write);
  b->read_allowance = sub_clamped(b->read_allowance, kCosts[operation].read);
}

bool is_read_operation(int operation) {
  if (!valid_operation(operation)) return false;
  // Header writes are charged per cluster through bp_blob_budget_add_cluster, so the plain read
  // calls turn them away.
  if (operation != BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES) return true;
  RS_FAIL("This function is not for cluster header writes.");
  return false;
}

}  // namespace

bp_blob_budget_t *bp_blob_budget_create(uint64_t window, int64_t read_count,
                                        int64_t write_count, uint64_t mask) {
  bp_blob_budget_t *b = static_cast<bp_blob_budget_t *>(mem_alloc(sizeof(bp_blob_budget_t)));
  b->magic1 = BP_BLOB_BUDGET_MAGIC1;
  // The window is a divisor in bp_blob_budget_add_bytes and must not be 0.
  b->window = window != 0 ? window : 1;
  b->read_count = read_count;
  b->write_count = write_count;
  b->total = 0;
  // The first window is granted in advance: the allowances start at one full count, and bytes
  // inside that window add nothing.
  b->windows_granted = 1;
  b->read_allowance = read_count;
  b->write_allowance = write_count;
  // Used as a set keyed by the cluster number; inserts pass no value.
  b->clusters = hash_table_new(16, sizeof(uint32_t), 0);
  b->mask = mask;
  b->magic2 = BP_BLOB_BUDGET_MAGIC2;
  return b;
}

bp_blob_budget_t *bp_blob_budget_create_unlimited(void) {
  // The empty mask alone lets every operation pass; the counts of -1 also keep the allowances from
  // growing.
  return bp_blob_budget_create(static_cast<uint64_t>(kMax), -1, -1, 0);
}

bp_blob_budget_t *bp_blob_budget_create_from_settings(const bp_settings_t *settings) {
  return bp_blob_budget_create(
      static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_BLOB_BUDGET_WINDOW)),
      bp_settings_get(settings, BP_SETTING_BLOB_BUDGET_READ_COUNT),
      bp_settings_get(settings, BP_SETTING_BLOB_BUDGET_WRITE_COUNT),
      static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_BLOB_BUDGET_OPERATIONS)));
}

void bp_blob_budget_check(const bp_blob_budget_t *budget) {
  if (budget == nullptr) {
    RS_FAIL("BLOB Budget is NULL.");
    return;
  }
  RS_ASSERT(budget->magic1 == BP_BLOB_BUDGET_MAGIC1, "BLOB Budget MAG1.");
  RS_ASSERT(budget->magic2 == BP_BLOB_BUDGET_MAGIC2, "BLOB Budget MAG2.");
}

void bp_blob_budget_destroy(bp_blob_budget_t *budget) {
  // Null is accepted here, so it has to be sorted out before the check, which would assert.
  if (budget == nullptr) return;
  bp_blob_budget_check(budget);
  hash_table_free(budget->clusters);
  budget->magic1 = BP_BLOB_BUDGET_MAGIC1_DEAD;
  budget->magic2 = BP_BLOB_BUDGET_MAGIC2_DEAD;
  mem_free(budget);
}

bool bp_blob_budget_allowed(const bp_blob_budget_t *budget, int operation) {
  if (budget != nullptr) bp_blob_budget_check(budget);
  if (!is_read_operation(operation)) return false;
  return allowed(budget, operation);
}

void bp_blob_budget_charge(bp_blob_budget_t *budget, int operation) {
  if (budget == nullptr) return;
  bp_blob_budget_check(budget);
  if (is_read_operation(operation)) charge(budget, operation);
}

void bp_blob_budget_add_bytes(bp_blob_budget_t *budget, uint64_t n) {
  if (budget == nullptr) return;
  bp_blob_budget_check(budget);
  uint64_t total;
  // The total stops at the largest value instead of wrapping, so the number of windows never
  // falls.
  if (__builtin_add_overflow(budget->total, n, &total)) total = UINT64_MAX;
  budget->total = total;
  // Rounds up without adding to total, which could overflow. With window 1000 and total 2500 this
  // is 2 + 1 = 3; if 1 was granted, 2 more follow, and a read_count of 10 adds 20 reads.
  uint64_t windows = total / budget->window + (total % budget->window != 0 ? 1 : 0);
  if (windows <= budget->windows_granted) return;
  uint64_t more = windows - budget->windows_granted;
  budget->read_allowance = grow_clamped(budget->read_allowance, more, budget->read_count);
  budget->write_allowance = grow_clamped(budget->write_allowance, more, budget->write_count);
  budget->windows_granted = windows;
}

void bp_blob_budget_add_cluster(bp_blob_budget_t *budget, uint32_t cluster) {
  if (budget == nullptr) return;
  bp_blob_budget_check(budget);
  // At the limit the set stops growing, and a cluster not yet in it is neither recorded nor
  // charged.
  if (hash_table_count(budget->clusters) >= BP_BLOB_BUDGET_CLUSTER_SET_LIMIT) return;
  // Only the first insertion of a cluster costs a write; adding it again is free.
  if (hash_table_insert_if_absent(budget->clusters, &cluster, nullptr))
    charge(budget, BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES);
}

bool bp_blob_budget_contains_cluster(const bp_blob_budget_t *budget, uint32_t cluster) {
  if (budget == nullptr) return true;
  bp_blob_budget_check(budget);
  // True when a new header write still fits or this cluster is already in the set, so a recorded
  // cluster stays usable after the allowance has run out.
  return allowed(budget, BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES) ||
         hash_table_find(budget->clusters, &cluster) != nullptr;
}

uint64_t bp_blob_budget_cluster_count(const bp_blob_budget_t *budget) {
  if (budget == nullptr) return 0;
  bp_blob_budget_check(budget);
  return hash_table_count(budget->clusters);
}

rope_t *bp_blob_budget_mask_to_text(uint64_t mask) {
  // Three operations use bits 0 to 2, so valid masks end at 7. Mask 5 gives
  // "ClusterHeaderReads,IndexBucketReads".
  RS_ASSERT(mask < 8, "Invalid BLOB budget mask.");
  if (mask == 0) return rope_create_str("Disabled");
  rope_t *text = rope_create_str(nullptr);
  for (int n = 0; n < BP_BLOB_BUDGET_OPERATION_COUNT; ++n) {
    if ((mask & (uint64_t{1} << n)) == 0) continue;
    if (!rope_is_empty(text)) rope_append_char(text, ',');
    rope_append_str(text, kOperationNames[n]);
  }
  return text;
}

error_stack_t *bp_blob_budget_parse_mask(const char *text, uint64_t *mask) {
  *mask = 0;
  // Accepted only as the whole text; inside a list it is looked up as an operation name and fails.
  if (rs_string_equal(text, "Disabled", rs_case_insensitive)) return nullptr;
  uint64_t result = 0;
  for (const char *p = text; *p != 0;) {
    const char *comma = strchr(p, ',');
    std::string piece = comma != nullptr ? std::string(p, comma) : std::string(p);
    // Steps past the comma, or to the terminating zero after the last piece, which ends the loop.
    p = comma != nullptr ? comma + 1 : p + piece.size();
    // Doubled or trailing commas are skipped without error.
    if (piece.empty()) continue;
    int n = 0;
    while (n < BP_BLOB_BUDGET_OPERATION_COUNT &&
           !rs_string_equal(piece.c_str(), kOperationNames[n], rs_case_insensitive))
      ++n;
    if (n == BP_BLOB_BUDGET_OPERATION_COUNT)
      return es_new(ES_CODE_SETTING_RANGE,
                    "\"%s\" is not the name of an operation which can be budgeted.", piece.c_str());
    // Naming an operation twice sets the same bit again and changes nothing.
    result |= uint64_t{1} << n;
  }
  *mask = result;
  return nullptr;
}

error_stack_t *bp_blob_budget_verify_mask(uint64_t mask) {
  // 7 has all three operation bits and passes; 8 is the first value refused.
  if (mask < 8) return nullptr;
  return es_new(ES_CODE_SETTING_RANGE, "The BLOB budget mask has invalid bits set.");
}
