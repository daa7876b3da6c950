// Vuridodid settings validation (see bp_settings_verify.h).
//
// Most rules bound one setting's value with constants: they are range rows
// (bp_settings_verify_ranges.cc), one row per message, in the order the rule
// tests them. Rules that read other settings, or ask another module whether
// a value names something it knows, are small functions listed in kRules,
// each run before or after its setting's rows. An active id with neither is
// a programming error; kNoRule names the ids that have no rule on purpose.
#include "vuridodid/lib/base/bp_settings_verify.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdint>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/store/rs_disk_bitmap.h"
#include "vuridodid/lib/access/bp_blob_budget.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_verify_internal.h"
#include "vuridodid/lib/base/bp_verify_scrub_types.h"

namespace {

// Judges settings one at a time or as a whole record, answering null for a pass and an error stack
// for the first rule broken. bp_settings_verify drives each check: the rules placed before the
// ranges, then the table rows, then the rules placed after them, stopping at the first failure.
// Rules read the record through get and change nothing in it, so a setting's verdict can depend on
// other settings that have not been judged yet. That is why the rules guard their own arithmetic,
// divisions and casts.
const int64_t kMax = INT64_MAX;
// The largest uint32_t, used as the upper limit for a count of index cycles and for the sub-tree
// setting.
const int64_t kU32 = INT64_C(4294967295);

// Size texts with the largest exact binary suffix.
struct size_text {
  // The text lives inside the object, so a pointer taken from a temporary is good only until the
  // end of the full expression that made it. Callers build it within the call that formats the
  // message. The explicit cast to const char * is needed there because a variadic argument does
  // not go through the conversion operator by itself.
  char text[MISC_FORMAT_SIZE];
  explicit size_text(int64_t value) { misc_format_ssize_exact(value, text); }
  operator const char *() const { return text; }
};
struct usize_text {
  char text[MISC_FORMAT_SIZE];
  explicit usize_text(uint64_t value) { misc_format_size_exact(value, text); }
  operator const char *() const { return text; }
};

// The format attribute lets the compiler check the arguments against the text, which matters
// because size texts and 64-bit integers are mixed in these messages.
error_stack_t *fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
error_stack_t *fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  error_stack_t *e = es_new_va(ES_CODE_SETTING_RANGE, format, args);
  va_end(args);
  return e;
}

// A failure that carries a second message.
error_stack_t *fail2(const char *first, const char *second) {
  // The first message goes through "%s", so a percent sign in it is printed and not read as a
  // conversion.
  error_stack_t *e = es_new(ES_CODE_SETTING_RANGE, "%s", first);
  es_add(e, "%s", second);
  return e;
}

// Both ends are included. When low is above high nothing passes, which can happen where the limits
// come from other settings.
bool between(int64_t v, int64_t low, int64_t high) { return v >= low && v <= high; }

int64_t larger(int64_t a, int64_t b) { return a > b ? a : b; }

// Values come from files and peers: arithmetic on them saturates instead of
// overflowing.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // Addition can overflow only when both operands have the same sign, so the sign of b alone tells
  // which end was passed.
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  // The sign of the true product picks the end: INT64_MAX times 2 gives INT64_MAX, and INT64_MAX
  // times -2 gives INT64_MIN.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

// A multiple of a positive unit; a unit of 0 or less divides nothing.
bool multiple_of(int64_t v, int64_t unit) { return unit > 0 && v % unit == 0; }

int64_t get(const bp_settings_t *s, uint32_t id) { return bp_settings_get(s, id); }

// ---- ranges -------------------------------------------------------------------------

bool meets(const bp_setting_range_t &r, int64_t v) {
  // Zero is let through ahead of the bounds, so a row can allow 0 together with a range such as 64
  // to 1024 that does not contain it.
  if ((r.flags & BP_RANGE_OR_ZERO) && v == 0) return true;
  if (!between(v, r.low, r.high)) return false;
  // A unit of 0 in a row means that no multiple is asked for. It has to be tested here, since
  // multiple_of answers false for a unit of 0.
  if (r.unit != 0 && !multiple_of(v, r.unit)) return false;
  // A power of two has one bit set, so clearing the lowest bit leaves nothing: 64 & 63 is 0, while
  // 96 & 95 is 64. The test for v > 0 is needed because 0 & -1 is also 0.
  return !(r.flags & BP_RANGE_POWER_OF_TWO) || (v > 0 && (v & (v - 1)) == 0);
}

// Turns a failed row into its error. The row's message is itself the format, and r.text says which
// arguments go with it, so a row's kind and the conversions in its message must agree in number,
// order and type; PRId64 and "%s" are not interchangeable.
error_stack_t *range_failure(const bp_setting_range_t &r, int64_t v) {
  const char *m = r.message;
  error_stack_t *e = nullptr;
  switch (r.text) {
    case BP_RANGE_PLAIN: e = fail("%s", m); break;
    case BP_RANGE_LOW_HIGH: e = es_new(ES_CODE_SETTING_RANGE, m, r.low, r.high); break;
    case BP_RANGE_HIGH: e = es_new(ES_CODE_SETTING_RANGE, m, r.high); break;
    case BP_RANGE_SIZE_LOW: e = es_new(ES_CODE_SETTING_RANGE, m, (const char *)size_text(r.low)); break;
    case BP_RANGE_SIZE_HIGH: e = es_new(ES_CODE_SETTING_RANGE, m, (const char *)size_text(r.high)); break;
    case BP_RANGE_LOW_SIZE_HIGH: e = es_new(ES_CODE_SETTING_RANGE, m, r.low, (const char *)size_text(r.high)); break;
    case BP_RANGE_LOW_SIZE_ABOVE:
      // The message names the first size that is too large. The sum is done unsigned so that a
      // high of INT64_MAX does not overflow; a high of 1048575 is shown as the text for 1048576.
      e = es_new(ES_CODE_SETTING_RANGE, m, r.low, (const char *)usize_text(static_cast<uint64_t>(r.high) + 1));
      break;
    case BP_RANGE_SIZE_UNIT: e = es_new(ES_CODE_SETTING_RANGE, m, (const char *)size_text(r.unit)); break;
    case BP_RANGE_NAME: e = es_new(ES_CODE_SETTING_RANGE, m, bp_settings_name(r.id)); break;
    case BP_RANGE_NAME_LOW_HIGH: e = es_new(ES_CODE_SETTING_RANGE, m, bp_settings_name(r.id), r.low, r.high); break;
    case BP_RANGE_VALUE: e = es_new(ES_CODE_SETTING_RANGE, m, v); break;
    case BP_RANGE_HIGH_VALUE: e = es_new(ES_CODE_SETTING_RANGE, m, r.high, v); break;
  }
  // A row may carry a second message, which is added as plain text and not as a format.
  if (r.then != nullptr) es_add(e, "%s", r.then);
  return e;
}

// The rows of id in table order; *found tells whether it has any.
error_stack_t *check_ranges(const bp_settings_t *s, uint32_t id, bool *found) {
  // Walks the whole table, so the rows of one id need not be adjacent, but their order decides
  // which message is given when several would fail. *found is only ever set to true here, so the
  // caller must start it at false.
  const int64_t v = get(s, id);
  for (size_t i = 0; i < bp_settings_range_count; ++i) {
    const bp_setting_range_t &r = bp_settings_ranges[i];
    if (r.id != id) continue;
    *found = true;
    if (!meets(r, v)) return range_failure(r, v);
  }
  return nullptr;
}

// ---- rules that read other settings or ask other modules -------------------------------

bool partitioner_available(int64_t id) {
  // The range is tested before the cast because narrowing would fold a large value onto a small
  // one: 4294967301 would become 5 and be looked up as parser 5.
  return id >= 0 && id <= UINT32_MAX && blocklet_parser_lookup(static_cast<uint32_t>(id)) != nullptr;
}

error_stack_t *partitioner_known(const bp_settings_t *s, uint32_t id) {
  return partitioner_available(get(s, id)) ? nullptr
                                            : fail2("Internal reference #C46A19EC.", "Unknown blocklet parser.");
}

error_stack_t *blocklet_lengths(const bp_settings_t *s, uint32_t id) {
  return bp_settings_verify_blocklet_lengths(s, id);
}

error_stack_t *codec_known(const bp_settings_t *s, uint32_t id) {
  int64_t v = get(s, id);
  // As with the parser, the value must fit in 32 bits before it is narrowed; a codec counts as
  // known when it has a description.
  if (v >= 0 && v <= UINT32_MAX && compress_algorithm_description(static_cast<uint32_t>(v)) != nullptr) return nullptr;
  return fail("Unknown compression function.");
}

error_stack_t *hash_known(const bp_settings_t *s, uint32_t id) {
  // The lookup answers with a reserved signature for a value it does not know, so that constant
  // must not be the signature of a real hash.
  if (bp_settings_hash_signature(get(s, id)) != BP_SETTINGS_UNKNOWN_SIGNATURE) return nullptr;
  return fail("Unknown hash function.");
}

error_stack_t *bitmap_codec_known(const bp_settings_t *s, uint32_t id) {
  // Turns down only the value 11. Since this runs before the ranges, 11 gets this message, and
  // other values go on to the rows.
  return get(s, id) != 11 ? nullptr : fail("Unknown bitmap compression function.");
}

error_stack_t *runs_need_compression(const bp_settings_t *s, uint32_t id) {
  // A single run is fine with any codec; more than one needs a compression function other than 0.
  if (get(s, id) == 1 || get(s, BP_SETTING_BITMAP_COMPRESSION_FUNCTION) != 0) return nullptr;
  return fail("Multiple bitmap runs per cycle is only supported for compressed bitmaps.");
}

error_stack_t *max_split_not_below_min(const bp_settings_t *s, uint32_t id) {
  if (get(s, id) >= get(s, BP_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD)) return nullptr;
  return fail("The maximum index cycle split threshold must be greater or equal to the\nminimum split threshold.");
}

// Also bounds IndexCycleSize_, which later rules divide by.
error_stack_t *index_max_size(const bp_settings_t *s, uint32_t id) {
  // The cycle size is judged first, even when no maximum index size is set, so a bad cycle size is
  // reported through this setting too. Its limits are 512K and 512M.
  int64_t v = get(s, id), cycle = get(s, BP_SETTING_INDEX_CYCLE_SIZE);
  if (!between(cycle, 524288, 536870912))
    return fail("The index cycle size must be at least %s and no more than %s.", (const char *)size_text(524288),
                (const char *)size_text(536870912));
  // Zero means no maximum, so the remaining conditions do not apply.
  if (v == 0) return nullptr;
  if (v < 524288) return fail("The maximum index size must be at least %s.", (const char *)size_text(524288));
  if (get(s, BP_SETTING_DUPLICATE_THRESHOLD) != 0)
    return fail("You cannot use both a maximum index size and enable blocklet duplication.");
  // With a cycle of 1048576, a maximum of 3145728 passes, and 1572864 fails because it leaves half
  // a cycle over.
  if (!multiple_of(v, cycle))
    return fail("The maximum index size must be a multiple of %s.", (const char *)size_text(cycle));
  return nullptr;
}

error_stack_t *body_holds_two_blocklets(const bp_settings_t *s, uint32_t id) {
  // The doubling saturates, so an enormous blocklet length gives an enormous requirement and not a
  // wrapped negative one that any body size would meet.
  if (get(s, id) >= sat_mul(2, get(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH))) return nullptr;
  return fail("Average cluster body size must be at least twice the maximum blocklet length.");
}

// A size rule whose message names the least size.
error_stack_t *at_least(const bp_settings_t *s, uint32_t id, int64_t least, const char *format) {
  // The format must hold exactly one "%s", which receives the least size; a value equal to the
  // least passes.
  if (get(s, id) >= least) return nullptr;
  return es_new(ES_CODE_SETTING_RANGE, format, (const char *)size_text(least));
}

int64_t two_bodies(const bp_settings_t *s) { return sat_mul(2, get(s, BP_SETTING_CLUSTER_BODY_SIZE)); }

// A blocklet (at least 100K of room) and one transfer block.
int64_t retrieve_least(const bp_settings_t *s) {
  // With a maximum blocklet of 65536 and a transfer block of 4096 the floor of 102400 wins and the
  // result is 106496. With a blocklet of 1048576 it is 1052672.
  return sat_add(larger(get(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH), 102400),
                 get(s, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
}

error_stack_t *body_cache_holds_two(const bp_settings_t *s, uint32_t id) {
  return at_least(s, id, two_bodies(s), "The cluster body cache size must be at least %s.");
}

error_stack_t *queue_holds_two(const bp_settings_t *s, uint32_t id) {
  return at_least(s, id, two_bodies(s), "The cluster queue size must be at least %s.");
}

error_stack_t *retrieve_buffer(const bp_settings_t *s, uint32_t id) {
  return at_least(s, id, retrieve_least(s), "The retrieve buffer size must be at least %s.");
}

error_stack_t *retrieve_stream_buffer(const bp_settings_t *s, uint32_t id) {
  return at_least(s, id, retrieve_least(s), "The retrieve stream buffer size must be at least %s.");
}

error_stack_t *store_buffer(const bp_settings_t *s, uint32_t id) {
  // Room for three blocklets, or 102400 if that is more, and one transfer block. A blocklet of
  // 65536 and a block of 4096 give 196608 + 4096 = 200704.
  int64_t least = sat_add(larger(sat_mul(3, get(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH)), 102400),
                          get(s, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
  return at_least(s, id, least, "The store buffer size must be at least %s.");
}

// Computes furcation to the power of depth and compares it with the maximum cluster count: a
// furcation of 256 and a depth of 3 hold 16777216 clusters. The loop takes one step per level, and
// this rule runs after the depth's own rows, so a depth that they reject never reaches it.
error_stack_t *tree_holds_clusters(const bp_settings_t *s, uint32_t id) {
  int64_t depth = get(s, id), furcation = get(s, BP_SETTING_CLUSTER_TREE_FURCATION), size = 1;
  int64_t clusters = get(s, BP_SETTING_MAX_CLUSTER_COUNT);
  bool overflowed = false;
  for (int64_t i = 0; i < depth && !overflowed; ++i) overflowed = __builtin_mul_overflow(size, furcation, &size);
  // A product too big for 64 bits is larger than any count it could be compared with, so overflow
  // passes. The flag is tested first because size then holds a wrapped number.
  if (overflowed || size >= clusters) return nullptr;
  return fail("The cluster tree depth and furcation do not create a large enough tree (%" PRId64 ") to\nhold the "
              "maximum number of clusters (%" PRId64 ").",
              size, clusters);
}

error_stack_t *gap_within_body(const bp_settings_t *s, uint32_t id) {
  int64_t v = get(s, id), block = get(s, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE),
          body = get(s, BP_SETTING_CLUSTER_BODY_SIZE);
  // Both limits come from other settings, so changing the transfer block or the body size can make
  // an unchanged gap size fail. If the block is larger than the body, no gap size passes.
  if (between(v, block, body)) return nullptr;
  return fail("The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize (%" PRId64
              "), and a maximum value of ClusterBodySize (%s).",
              block, (const char *)usize_text(static_cast<uint64_t>(body)));
}

error_stack_t *deduplicate_below_duplicate(const bp_settings_t *s, uint32_t id) {
  int64_t v = get(s, id), duplicate = get(s, BP_SETTING_DUPLICATE_THRESHOLD);
  // Zero switches deduplication off and passes whatever the duplicate threshold is.
  if (v == 0) return nullptr;
  // Tested before the comparison so that a disabled duplicate threshold gets its own message;
  // otherwise any positive value would be reported as not being less than 0. With a duplicate
  // threshold of 5, the values 1 to 4 pass.
  if (duplicate == 0) return fail("Deduplicate threshold must be disabled if duplicate threshold is.");
  if (v >= duplicate) return fail("Deduplicate threshold must be less than duplicate threshold.");
  if (v < 1) return fail("Deduplicate threshold must be at least 1.");
  return nullptr;
}

error_stack_t *block_transfer_size(const bp_settings_t *s, uint32_t id) {
  // The other module's error is kept and a line naming the setting is added to it. Its code is
  // replaced later, in bp_settings_verify.
  error_stack_t *e = bp_check_block_transfer_size(get(s, id));
  if (e != nullptr) es_add(e, "Optimum block transfer size is not valid.");
  return e;
}

error_stack_t *source_above_stream(const bp_settings_t *s, uint32_t id) {
  int64_t stream = get(s, BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE);
  // The margin is 10 MiB: a stream buffer of 16777216 asks for a source buffer of at least
  // 27262976.
  if (get(s, id) >= sat_add(stream, 10485760)) return nullptr;
  return fail("The replicate source buffer size must be at least %s greater than the retrieve stream buffer size "
              "which is %s.",
              (const char *)size_text(10485760), (const char *)size_text(stream));
}

error_stack_t *index_min_size(const bp_settings_t *s, uint32_t id) {
  int64_t v = get(s, id), maximum = get(s, BP_SETTING_INDEX_MAX_SIZE), cycle = get(s, BP_SETTING_INDEX_CYCLE_SIZE);
  // A maximum of 0 means there is none, so it must not be taken as a limit that every positive
  // minimum exceeds.
  if (maximum != 0 && v > maximum)
    return fail("The minimum index size must be less than or equal to the maximum index\nsize.");
  // multiple_of answers false for a cycle size of 0 or less, so a bad cycle size ends as an error
  // here and not as a division by zero. A minimum of 0 is a multiple of any positive cycle and
  // passes.
  if (!multiple_of(v, cycle))
    return fail("The minimum index size must be a multiple of %s.", (const char *)size_text(cycle));
  return nullptr;
}

error_stack_t *filter_within_blocklet(const bp_settings_t *s, uint32_t id) {
  int64_t maximum = get(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  // Equal lengths pass; the limit is the setting for the longest blocklet, read as it stands and
  // not verified here.
  if (get(s, id) <= maximum) return nullptr;
  return fail("The minimum filter blocklet length must be less than or equal to the\nmaximum blocklet length (%s).",
              (const char *)size_text(maximum));
}

error_stack_t *table_cache_holds_two(const bp_settings_t *s, uint32_t id) {
  int64_t block = get(s, BP_SETTING_CLUSTER_TABLE_BLOCK_SIZE);
  // The cache must hold two blocks, with the product saturating for a huge block size; the message
  // gives the size of one block, not the doubled least.
  if (get(s, id) >= sat_mul(2, block)) return nullptr;
  return fail("The cluster table cache size must be at least twice the cluster table block size, which is %s.",
              (const char *)size_text(block));
}

error_stack_t *reuse_within_run(const bp_settings_t *s, uint32_t id) {
  int64_t block = get(s, BP_SETTING_CLUSTER_TABLE_BLOCK_SIZE);
  // Larger blocks are judged as if they were 256K. The cap also keeps the later cast to 32 bits
  // exact.
  if (block > 262144) block = 262144;
  // Bits per run of a cluster table record of that many bytes.
  int64_t bits = block > 0 ? static_cast<int64_t>(rs_disk_bitmap_bits_per_record(static_cast<uint32_t>(block))) : 0;
  // A block size of 0 or less gives 0 bits, so then no positive threshold passes.
  if (get(s, id) <= bits) return nullptr;
  return fail("The cluster table reuse threshold must be less than or equal to the cluster table block size (in "
              "clusters), which is %" PRIu64 ".",
              static_cast<uint64_t>(bits));
}

error_stack_t *runs_per_file(const bp_settings_t *s, uint32_t id) {
  // Both the header pair and the index pair are tested whichever of the two settings is being
  // verified, so a fault in one pair also fails the other setting. A value of 1 passes with any
  // file count; any other value needs a file count other than 1.
  bool header_ok = get(s, BP_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN) == 1 ||
                   get(s, BP_SETTING_CLUSTER_HEADER_FILE_COUNT) != 1;
  bool index_ok = get(s, BP_SETTING_INDEX_FILE_CYCLES_PER_RUN) == 1 || get(s, BP_SETTING_INDEX_FILE_COUNT) != 1;
  if (!header_ok || !index_ok)
    return fail("The cluster header file blocks per run and index file cycles per run settings may only be larger "
                "than one if the corresponding file count is also larger than one.");
  // Reached by a value of 0 or less whose file count is not 1; with a file count of 1 the message
  // above comes first. The upper end in the text is the largest int64_t, so there is nothing to
  // test for it.
  if (get(s, id) < 1)
    return fail("The cluster header file blocks per run and index file cycles per run settings  must be at least "
                "%" PRId64 " and no more than %" PRId64 ".",
                INT64_C(1), kMax);
  return nullptr;
}

error_stack_t *budget_mask(const bp_settings_t *s, uint32_t id) {
  // The cast keeps the bit pattern, so a negative setting is handed over as a mask with its top
  // bit set.
  return bp_blob_budget_verify_mask(static_cast<uint64_t>(get(s, id)));
}

error_stack_t *max_alloc_not_below_min(const bp_settings_t *s, uint32_t id) {
  int64_t v = get(s, id), minimum = get(s, BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC);
  if (v >= minimum) return nullptr;
  return fail("BLOB index data max alloc must not be less than BLOB index data max alloc (%s), value is %s.",
              (const char *)size_text(minimum), (const char *)size_text(v));
}

error_stack_t *header_buffer_within_critical(const bp_settings_t *s, uint32_t id) {
  // Equality passes here, whereas capacity_above_critical needs a strictly larger value. Together
  // they keep header buffer <= critical threshold < minimum capacity.
  if (get(s, id) <= get(s, BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD)) return nullptr;
  return fail("ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace settings.");
}

// Either threshold is judged with the other and the log's round-up size.
error_stack_t *low_critical_thresholds(const bp_settings_t *s, uint32_t) {
  static const bp_setting_range_t kThresholds[] = {
      {BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 1048576, INT64_C(107374182400), BP_RANGE_LOW_HIGH,
       "Cluster header low space threshold must be between %" PRId64 " and %" PRId64 "."},
      {BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 1048576, INT64_C(107374182400), BP_RANGE_LOW_HIGH,
       "Cluster header critical space threshold must be between %" PRId64 " and %" PRId64 "."},
  };
  // A local flag, since rows found for the round-up size say nothing about whether the setting
  // being verified has a rule.
  bool found = false;
  error_stack_t *e = check_ranges(s, BP_SETTING_CLUSTER_HEADER_ROUND_UP_SIZE, &found);
  for (const bp_setting_range_t &r : kThresholds)
    if (e == nullptr && !meets(r, get(s, r.id))) e = range_failure(r, get(s, r.id));
  if (e == nullptr && get(s, BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD) >=
                          get(s, BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD))
    e = fail("Cluster header critical space threshold must be lower than the cluster header low space threshold.");
  // Added to whichever failure was kept, so the reader learns that the settings are judged
  // together even when only the round-up size is at fault.
  if (e != nullptr)
    es_add(e, "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold "
              "settings is invalid.");
  return e;
}

error_stack_t *index_buffer_holds_block(const bp_settings_t *s, uint32_t id) {
  if (get(s, id) >= get(s, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE)) return nullptr;
  return fail("Cluster header index buffer size must not be smaller than the optimum block size.");
}

error_stack_t *capacity_above_critical(const bp_settings_t *s, uint32_t id) {
  if (get(s, id) > get(s, BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD)) return nullptr;
  return fail("ClusterHeaderMinimumCapacity settings must be larger than ClusterHeaderCriticalSpaceThreshold "
              "settings.");
}

error_stack_t *min_read_within_buffer(const bp_settings_t *s, uint32_t id) {
  // Both ends are allowed. A negative buffer size makes the range empty, so then every read size
  // fails.
  if (between(get(s, id), 0, get(s, BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE))) return nullptr;
  return fail("Cluster header min read size must be between 0 and cluster header buffer size.");
}

error_stack_t *index_load_buffer(const bp_settings_t *s, uint32_t id) {
  int64_t cycle = get(s, BP_SETTING_INDEX_CYCLE_SIZE);
  // The division rounds down, so a buffer of one and a half cycles counts as one and passes; it
  // need not be a whole multiple. A cycle size of 0 or less gives 0 cycles and fails just below,
  // without dividing.
  int64_t cycles = cycle > 0 ? get(s, id) / cycle : 0;
  if (cycles < 1)
    return fail("IndexLoadBufferSize is invalid. The value must be at least the size of a single index cycle %s.",
                (const char *)size_text(cycle));
  // Here the cycle size is positive and the buffer holds more than 4294967295 cycles, so the
  // product in the message is smaller than the buffer size and cannot overflow.
  if (cycles > kU32)
    return fail("IndexLoadBufferSize is invalid. The value must be no bigger than %s.",
                (const char *)usize_text(static_cast<uint64_t>(cycle) * static_cast<uint64_t>(kU32)));
  return nullptr;
}

error_stack_t *compact_needs_reuse(const bp_settings_t *s, uint32_t id) {
  // Only the value 1 counts as enabled on either side: compaction passes when it is anything else,
  // and reuse must be exactly 1.
  if (get(s, id) != 1 || get(s, BP_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS) == 1) return nullptr;
  return fail("StoreCompactClusters cannot be enabled with cluster reuse disabled.");
}

error_stack_t *scrub_types(const bp_settings_t *s, uint32_t id) {
  return bp_verify_scrub_types_verify(static_cast<uint64_t>(get(s, id)));
}

// When a rule runs beside its setting's range rows.
enum rule_order_t { BEFORE_RANGES, AFTER_RANGES };

// The check is handed the id so that one function can serve several settings, as blocklet_lengths
// does for three.
struct rule_t {
  uint32_t id;
  error_stack_t *(*check)(const bp_settings_t *settings, uint32_t id);
  rule_order_t order;
};

// The order column decides which message wins. A rule before the ranges reports its own fault
// first; a rule after them runs only once the setting's rows have passed. Other settings that the
// rule reads get no such promise.
const rule_t kRules[] = {
    {BP_SETTING_BLOCKLET_PARSER, partitioner_known, BEFORE_RANGES},
    {BP_SETTING_MINIMUM_BLOCKLET_LENGTH, blocklet_lengths, BEFORE_RANGES},
    {BP_SETTING_MEAN_BLOCKLET_LENGTH, blocklet_lengths, BEFORE_RANGES},
    {BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, blocklet_lengths, BEFORE_RANGES},
    {BP_SETTING_COMPRESSION_FUNCTION, codec_known, BEFORE_RANGES},
    {BP_SETTING_HASH_FUNCTION, hash_known, BEFORE_RANGES},
    {BP_SETTING_BITMAP_RUNS_PER_CYCLE, runs_need_compression, AFTER_RANGES},
    {BP_SETTING_BITMAP_COMPRESSION_FUNCTION, bitmap_codec_known, BEFORE_RANGES},
    {BP_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, max_split_not_below_min, BEFORE_RANGES},
    {BP_SETTING_INDEX_MAX_SIZE, index_max_size, BEFORE_RANGES},
    {BP_SETTING_CLUSTER_BODY_SIZE, body_holds_two_blocklets, BEFORE_RANGES},
    {BP_SETTING_CLUSTER_BODY_CACHE_SIZE, body_cache_holds_two, BEFORE_RANGES},
    {BP_SETTING_CLUSTER_QUEUE_SIZE, queue_holds_two, BEFORE_RANGES},
    {BP_SETTING_CLUSTER_TREE_DEPTH, tree_holds_clusters, AFTER_RANGES},
    {BP_SETTING_RETRIEVE_MAX_GAP_SIZE, gap_within_body, BEFORE_RANGES},
    {BP_SETTING_RETRIEVE_BUFFER_SIZE, retrieve_buffer, BEFORE_RANGES},
    {BP_SETTING_STORE_BUFFER_SIZE, store_buffer, BEFORE_RANGES},
    {BP_SETTING_DEDUPLICATE_THRESHOLD, deduplicate_below_duplicate, BEFORE_RANGES},
    {BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE, block_transfer_size, BEFORE_RANGES},
    {BP_SETTING_REPLICATE_SOURCE_BUFFER_SIZE, source_above_stream, BEFORE_RANGES},
    {BP_SETTING_INDEX_MIN_SIZE, index_min_size, AFTER_RANGES},
    {BP_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH, filter_within_blocklet, AFTER_RANGES},
    {BP_SETTING_CLUSTER_TABLE_CACHE_SIZE, table_cache_holds_two, AFTER_RANGES},
    {BP_SETTING_CLUSTER_TABLE_REUSE_THRESHOLD, reuse_within_run, AFTER_RANGES},
    {BP_SETTING_INDEX_FILE_CYCLES_PER_RUN, runs_per_file, BEFORE_RANGES},
    {BP_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, runs_per_file, BEFORE_RANGES},
    {BP_SETTING_BLOB_BUDGET_OPERATIONS, budget_mask, BEFORE_RANGES},
    {BP_SETTING_BLOB_INDEX_DATA_MAX_ALLOC, max_alloc_not_below_min, AFTER_RANGES},
    {BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, header_buffer_within_critical, AFTER_RANGES},
    {BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, low_critical_thresholds, BEFORE_RANGES},
    {BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, low_critical_thresholds, BEFORE_RANGES},
    {BP_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE, index_buffer_holds_block, BEFORE_RANGES},
    {BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, capacity_above_critical, AFTER_RANGES},
    {BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, min_read_within_buffer, BEFORE_RANGES},
    {BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE, retrieve_stream_buffer, BEFORE_RANGES},
    {BP_SETTING_INDEX_LOAD_BUFFER_SIZE, index_load_buffer, BEFORE_RANGES},
    {BP_SETTING_STORE_COMPACT_CLUSTERS, compact_needs_reuse, BEFORE_RANGES},
    {BP_SETTING_SCRUB_TYPES, scrub_types, BEFORE_RANGES},
};

error_stack_t *check_rules(const bp_settings_t *s, uint32_t id, rule_order_t order, bool *found) {
  for (const rule_t &r : kRules) {
    if (r.id != id) continue;
    *found = true;
    if (r.order != order) continue;
    error_stack_t *e = r.check(s, id);
    if (e != nullptr) return e;
  }
  return nullptr;
}

// Active settings that no rule bounds.
const uint32_t kNoRule[] = {BP_SETTING_DISABLED_FILTERS, BP_SETTING_FILTER_SCAN_WINDOW,
                            BP_SETTING_SHARED_MEMORY_MODIFICATION_CHECK};

// True for an active id that is not listed in kNoRule. An inactive id may therefore go without a
// rule and still pass.
bool needs_rule(uint32_t id) {
  for (uint32_t free : kNoRule)
    if (free == id) return false;
  return bp_settings_is_active(id);
}

}  // namespace

error_stack_t *bp_settings_verify_blocklet_lengths(const bp_settings_t *s, uint32_t which) {
  // All four settings are read whichever length is asked about, and an unknown parser fails every
  // one of them, because the maximum depends on the parser.
  int64_t parser = get(s, BP_SETTING_BLOCKLET_PARSER), min = get(s, BP_SETTING_MINIMUM_BLOCKLET_LENGTH),
          mean = get(s, BP_SETTING_MEAN_BLOCKLET_LENGTH), max = get(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  if (parser != 5 && parser != 6) return fail2("Internal reference #E76FAF86.", "Unknown blocklet parser.");
  switch (which) {
    case BP_SETTING_MINIMUM_BLOCKLET_LENGTH:
      if (min < 64) return fail("The minimum blocklet length must be at least %s.", (const char *)size_text(64));
      return nullptr;
    case BP_SETTING_MEAN_BLOCKLET_LENGTH:
      // With a maximum of 262144 the mean may be at most 262080, and with a minimum of 65536 it
      // must be at least 65600. Between them the two tests keep the maximum at least 128 above the
      // minimum. The saturating sums keep extreme values from wrapping past the comparison.
      if (mean > sat_add(max, -64))
        return fail("The maximum blocklet length must be at least %s bytes greater than the mean\nblocklet length.",
                    (const char *)size_text(64));
      if (mean < sat_add(min, 64))
        return fail("The mean blocklet length must be between the minimum and the maximum\nblocklet lengths, and "
                    "the minimum distance between the mean and the minimum\nblocklet lengths must be %s bytes.",
                    (const char *)size_text(64));
      return nullptr;
    // Any id other than the minimum and the mean is treated as the maximum length.
    default: {
      // Parser 5 allows blocklets of up to 1 MiB, parser 6 up to 100 KiB.
      int64_t limit = parser == 5 ? 1048576 : 102400;
      if (max > limit)
        return fail("The maximum blocklet length must be less than or equal to %s.", (const char *)size_text(limit));
      return nullptr;
    }
  }
}

error_stack_t *bp_settings_verify(const bp_settings_t *s, uint32_t id) {
  RS_ASSERT(id < BP_SETTINGS_COUNT, "Setting out of range.");
  // If the assertion lets control go on, an id past the end is answered with null before any value
  // is read for it.
  if (id >= BP_SETTINGS_COUNT) return nullptr;
  bool found = false;
  error_stack_t *e = check_rules(s, id, BEFORE_RANGES, &found);
  if (e == nullptr) e = check_ranges(s, id, &found);
  if (e == nullptr) e = check_rules(s, id, AFTER_RANGES, &found);
  if (e != nullptr) {
    // Errors from other modules may carry codes of their own, so every failure leaves here with
    // the same one.
    es_set_code(e, ES_CODE_SETTING_RANGE);
    return e;
  }
  // Reached only when nothing failed. An active setting with neither a row nor a rule stops here,
  // so a newly added setting must get one or the other, or be listed in kNoRule.
  if (!found && needs_rule(id))
    RS_FAIL("Missing setting in bp_settings_verify()!\nMissing setting is %s, value is %" PRId64 ".",
            bp_settings_name(id), get(s, id));
  return nullptr;
}

error_stack_t *bp_settings_verify_all(const bp_settings_t *s, uint32_t *first_id) {
  // Goes by ascending id and stops at the first failure. Since rules look at other settings, the
  // id reported is the one whose rule failed, which need not be the setting that holds the wrong
  // value.
  for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id) {
    error_stack_t *e = bp_settings_verify(s, id);
    if (e != nullptr) {
      if (first_id != nullptr) *first_id = id;
      return e;
    }
  }
  // The count is one past the last id, so it can stand for "none failed"; first_id may be null on
  // either path.
  if (first_id != nullptr) *first_id = BP_SETTINGS_COUNT;
  return nullptr;
}

error_stack_t *bp_settings_check_no_decrease(const bp_settings_t *current, const bp_settings_t *proposed) {
  // Looks at this one setting only. Keeping the current value is allowed: with 10 in force, 10 and
  // 11 pass and 9 fails.
  const uint32_t id = BP_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES;
  int64_t now = get(current, id), next = get(proposed, id);
  if (next > kU32)
    return fail("%s must be a value between %" PRId64 " and %" PRId64 ".", bp_settings_name(id), INT64_C(1), kU32);
  if (next < now)
    return fail("%s is currently set to %" PRId64 ". It cannot be set lower than this.", bp_settings_name(id), now);
  return nullptr;
}

// Tests a value against limits given by the caller, both included, without consulting the tables.
// A pass here does not mean that bp_settings_verify would accept the same value.
error_stack_t *bp_settings_check_range(const bp_settings_t *s, uint32_t id, int64_t low, int64_t high) {
  RS_ASSERT(id < BP_SETTINGS_COUNT, "Setting out of range.");
  if (id >= BP_SETTINGS_COUNT) return nullptr;
  int64_t v = get(s, id);
  if (between(v, low, high)) return nullptr;
  return fail("%s setting must be between %" PRId64 " and %" PRId64 ".", bp_settings_name(id), low, high);
}
