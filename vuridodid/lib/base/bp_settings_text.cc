// Vuridodid settings text (see bp_settings_text.h).
#include "vuridodid/lib/base/bp_settings_text.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <string>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/store/rs_bitmap_compress.h"
#include "lib_quillon_c/store/rs_cache.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/text/parse_name_value.h"
#include "lib_quillon_c/text/pathname.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "libfilter/bp_filter.h"
#include "vuridodid/lib/access/bp_blob_budget.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "vuridodid/lib/base/bp_verify_scrub_types.h"

namespace {

// These two marker lines enclose the setting lines of a text. Both start with '=', and
// bp_settings_parse_lines relies on that: it stops at the first line starting with '=' and leaves
// the check of the exact end line to read_text.
const char kBegin[] = "=====(BeginVuridodidSettingsV2)=====";
const char kEnd[] = "=====(EndVuridodidSettingsV2)=====";

// A named value of a setting: its text and number.
struct named_t {
  // Matched without regard to case when a text is read, and returned exactly as spelled here when
  // a value is written.
  const char *name;
  int64_t value;
};

// The numbers in these tables are what a record stores, so an existing pair must keep its number.
// New names may be added, since lookups scan the whole table and need no order.
const named_t kTagKinds[] = {{"Hash", 0}, {"HashOfHashes", 1}, {"Sequence", 2}};
// Used only for reading. The written name comes from rs_bitmap_compress_name, so the spellings
// here have to match that function for a written value to be readable again.
const named_t kBitmapCodecs[] = {{"None", 0}, {"RLC", 1}, {"Tanaka", 2}, {"Null", 3}};
const named_t kCacheModes[] = {{"Disk", 0}, {"Hybrid", 1}, {"Memory", 2}, {"Compact", 3}, {"Extended", 4}};
// Numbering starts at 1, so a stored 0 has no name and gets the fallback text.
const named_t kSiftMethods[] = {{"Even", 1},  {"Random", 2},     {"FIFO", 3},
                                {"Empty", 4}, {"ClusterAge", 5}, {"LRU", 6}};
const named_t kPoolTypes[] = {{"Normal", 0}, {"Analysis", 1}};
// Used only for reading, too; writing goes through bp_settings_hash_signature and sg_nickname. The
// numbers 2 to 4 have no entry, so no name in a text can select them.
const named_t kHashes[] = {{"md5", 0}, {"sha1", 1}, {"tiger192", 5}, {"tiger160", 6}};

// Number to name. The result points into the table or is the caller's own fallback string, so
// nothing has to be freed. The array is taken by reference so that its length n is deduced and the
// loop covers exactly its rows.
template <size_t n>
const char *name_of(const named_t (&table)[n], int64_t value, const char *unknown) {
  for (const named_t &row : table)
    if (row.value == value) return row.name;
  return unknown;
}

// Name to number, the inverse of name_of. *value is written only on a match;
// bp_settings_hash_from_name depends on its variable being left alone otherwise.
template <size_t n>
bool value_of(const named_t (&table)[n], const char *name, int64_t *value) {
  for (const named_t &row : table)
    if (rs_string_equal(row.name, name, rs_case_insensitive)) {
      *value = row.value;
      return true;
    }
  return false;
}

bool is(const char *text, const char *word) { return rs_string_equal(text, word, rs_case_insensitive); }

// The conversion to std::string copies the text out of the local buffer before the buffer goes out
// of scope.
std::string size_text(int64_t value) {
  char buffer[MISC_FORMAT_SIZE];
  return misc_format_ssize_exact(value, buffer);
}

std::string number_text(int64_t value) { return std::to_string(value); }

std::string partitioner_name(int64_t id) {
  // The range is tested on the full 64-bit value before the cast. Without that, 4294967296 would
  // be cut down to 0 and shown as the name of parser 0.
  blocklet_parser_function_t function =
      id >= 0 && id < BLOCKLET_PARSER_ID_NONE ? blocklet_parser_lookup(static_cast<uint32_t>(id)) : nullptr;
  if (function == nullptr) return "Unknown";
  // The parser function is called only to ask for its name, so the data arguments are null and the
  // length is 0.
  return blocklet_parser_text(function(BLOCKLET_PARSER_OP_NAME, nullptr, nullptr, 0));
}

// Takes ownership of the rope. The text is copied first, because the pointer from rope_str refers
// to memory that the rope owns.
std::string taken(rope_t *rope) {
  std::string text = rope_str(rope);
  rope_destroy(rope);
  return text;
}

// The written form; known is false for ids that have none.
std::string value_form(uint32_t id, int64_t v, bool *known) {
  *known = true;
  // Each form with a text returns from inside the switch and leaves known true. Only the two forms
  // without a text break out and reach the lines that set known to false.
  switch (bp_settings_table[id].form) {
    case BP_FORM_NUMBER: return number_text(v);
    case BP_FORM_SIZE: return size_text(v);
    case BP_FORM_SWITCH: return v == 1 ? "Enabled" : "Disabled";
    case BP_FORM_SIZE_OR_UNLIMITED_0: return v <= 0 ? "Unlimited" : size_text(v);
    case BP_FORM_SIZE_OR_UNLIMITED: return v < 0 ? "Unlimited" : size_text(v);
    case BP_FORM_NUMBER_OR_UNLIMITED: return v < 0 ? "Unlimited" : number_text(v);
    case BP_FORM_NUMBER_OR_DISABLED: return v == 0 ? "Disabled" : number_text(v);
    case BP_FORM_SIZE_OR_DISABLED: return v == 0 ? "Disabled" : size_text(v);
    case BP_FORM_PARTITIONER: return partitioner_name(v);
    case BP_FORM_CODEC: {
      // The lookup takes 32 bits, so negative and larger values are kept from it: -1 would
      // otherwise be cast to 4294967295 and looked up as an algorithm.
      const char *name = v >= 0 && v <= UINT32_MAX ? compress_algorithm_short_name(static_cast<uint32_t>(v)) : nullptr;
      return name != nullptr ? name : "Unknown";
    }
    case BP_FORM_HASH: {
      uint32_t signature = bp_settings_hash_signature(v);
      return signature == BP_SETTINGS_UNKNOWN_SIGNATURE ? "unknown" : sg_nickname(signature);
    }
    case BP_FORM_TAG_KIND: return name_of(kTagKinds, v, "Unknown");
    case BP_FORM_BITMAP_CODEC:
      return v >= 0 && v <= UINT32_MAX ? rs_bitmap_compress_name(static_cast<uint32_t>(v)) : "None";
    case BP_FORM_CACHE_MODE: return bp_settings_index_cache_mode_name(v);
    case BP_FORM_SIFT_METHOD: return bp_settings_sift_method_name(v);
    case BP_FORM_POOL_TYPE: return bp_settings_pool_type_name(v);
    // Values out of range come only from unverified records; they are
    // shown as numbers rather than asserted.
    case BP_FORM_AGING: return v >= 0 && v <= 2 ? rs_cache_aging_name(static_cast<uint32_t>(v)) : number_text(v);
    case BP_FORM_FILTER_LIST: return taken(bp_filter_format_options(static_cast<uint64_t>(v)));
    case BP_FORM_BUDGET_MASK:
      // Three bits give the masks 0 to 7. A stored 8 is printed as "8".
      return v >= 0 && v < 8 ? taken(bp_blob_budget_mask_to_text(static_cast<uint64_t>(v))) : number_text(v);
    case BP_FORM_SCRUB_TYPES: return taken(bp_verify_scrub_types_text(static_cast<uint64_t>(v)));
    case BP_FORM_INTERVAL: {
      char buffer[MISC_FORMAT_SIZE];
      return misc_format_secs(v, buffer);
    }
    case BP_FORM_NONE:
    case BP_FORM_NOT_SETTABLE: break;
  }
  *known = false;
  return "";
}

// Adapter for parsers that return a message on failure and null on success. The message goes
// through "%s" so that a percent sign in it is not taken as a format directive.
error_stack_t *text_error(const char *text) {
  return text == nullptr ? nullptr : es_new(ES_CODE_SETTING_RANGE, "%s", text);
}

// Turns a failed lookup into an error with the given message, and a successful one into null, so
// that read_form can look up and report in a single return.
error_stack_t *named(bool found, const char *message) {
  return found ? nullptr : es_new(ES_CODE_SETTING_RANGE, "%s", message);
}

// Reads text in the value form of id.
error_stack_t *read_form(uint32_t id, const char *text, int64_t *v) {
  const char *name = bp_settings_table[id].name;
  // Mirror of the switch in value_form. On failure *v may already have been overwritten, so the
  // caller has to drop the value when an error comes back; bp_settings_parse_lines does so by
  // leaving the loop before it appends the pair.
  switch (bp_settings_table[id].form) {
    case BP_FORM_NUMBER: return bp_settings_parse_number(text, v);
    case BP_FORM_SIZE: return bp_settings_parse_size(text, v);
    case BP_FORM_SWITCH:
      // Other spellings such as "1" or "yes" are rejected; only the two words count, in any case.
      if (is(text, "Enabled")) *v = 1;
      else if (is(text, "Disabled")) *v = 0;
      else return es_new(ES_CODE_SETTING_RANGE, "Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".", name);
      return nullptr;
    // The last argument is the number that stands for "Unlimited": 0 in this form, -1 in the next.
    case BP_FORM_SIZE_OR_UNLIMITED_0: return bp_settings_parse_size_or_unlimited(text, v, 0);
    case BP_FORM_SIZE_OR_UNLIMITED: return bp_settings_parse_size_or_unlimited(text, v, -1);
    case BP_FORM_NUMBER_OR_UNLIMITED:
      if (!is(text, "Unlimited")) return bp_settings_parse_number(text, v);
      *v = -1;
      return nullptr;
    case BP_FORM_NUMBER_OR_DISABLED:
      if (!is(text, "Disabled")) return bp_settings_parse_number(text, v);
      *v = 0;
      return nullptr;
    case BP_FORM_SIZE_OR_DISABLED:
      if (!is(text, "Disabled")) return bp_settings_parse_size(text, v);
      *v = 0;
      return nullptr;
    case BP_FORM_PARTITIONER: {
      // An unknown name yields BLOCKLET_PARSER_ID_NONE. It is stored in *v before the test, but
      // the error keeps it from reaching a record.
      uint32_t parser = blocklet_parser_id_by_name(text);
      *v = parser;
      return named(parser != BLOCKLET_PARSER_ID_NONE, "Unknown blocklet parser.");
    }
    case BP_FORM_CODEC: {
      uint32_t codec = compress_algorithm_from_name(text);
      *v = codec;
      return named(codec != COMPRESS_NO_ALGORITHM, "Unknown compression function.");
    }
    case BP_FORM_HASH:
      *v = bp_settings_hash_from_name(text);
      return named(*v >= 0, "Unknown hash function.");
    case BP_FORM_TAG_KIND:
      return named(value_of(kTagKinds, text, v),
                   "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\".");
    case BP_FORM_BITMAP_CODEC:
      return named(value_of(kBitmapCodecs, text, v), "Unknown bitmap compression function.");
    case BP_FORM_CACHE_MODE: return named(value_of(kCacheModes, text, v), "Unknown index cache mode.");
    case BP_FORM_SIFT_METHOD: return named(value_of(kSiftMethods, text, v), "Unknown index sift method.");
    case BP_FORM_POOL_TYPE:
      return named(value_of(kPoolTypes, text, v), "Pool type must be one of \"Normal\" or \"Analysis\".");
    case BP_FORM_AGING: {
      // The result is held in a signed int so that a negative answer can be recognised. The
      // accepted range 0 to 2 is the one value_form has names for.
      int aging = cache_aging_from_name(text);
      *v = aging;
      return named(aging >= 0 && aging <= 2, "Invalid cluster cache aging algorithm");
    }
    case BP_FORM_FILTER_LIST: {
      // The option parser writes an unsigned mask, while a setting is signed, so a separate
      // variable is converted afterwards. It starts at 0 so that *v is defined even if parsing
      // fails early.
      uint64_t mask = 0;
      error_stack_t *e = bp_filter_parse_options(&mask, text);
      *v = static_cast<int64_t>(mask);
      return e;
    }
    case BP_FORM_BUDGET_MASK: {
      uint64_t mask = 0;
      error_stack_t *e = bp_blob_budget_parse_mask(text, &mask);
      *v = static_cast<int64_t>(mask);
      return e;
    }
    case BP_FORM_SCRUB_TYPES: {
      uint64_t mask = 0;
      error_stack_t *e = bp_verify_scrub_types_parse(text, &mask);
      *v = static_cast<int64_t>(mask);
      return e;
    }
    case BP_FORM_INTERVAL: return text_error(misc_parse_stime(text, v));
    case BP_FORM_NONE:
    case BP_FORM_NOT_SETTABLE: break;
  }
  // Reached only for the forms without a text. A line for such a setting is an error, except that
  // bp_settings_parse_value has already accepted deprecated ids before it gets here.
  return es_new(ES_CODE_SETTING_RANGE, "%s is not a run time setting.", name);
}

// Passed to pnv_new as the callback that maps a field name to its id; -1 marks a name that is not
// in the table.
int64_t field_id(const char *name) { return bp_settings_id_by_name(name); }

// Every error of reading a text carries code 9.
error_stack_t *code9(error_stack_t *e) {
  // Replaces whatever code a lower layer chose, so callers can recognise a bad text by one code.
  // Applying it twice does no harm, which is why nested readers may each use it.
  if (e != nullptr) es_set_code(e, ES_CODE_SETTING_RANGE);
  return e;
}

// Blank and comment lines, then the begin line, the setting lines and the
// end line; eof_format names what follows the end line.
error_stack_t *read_text(parse_name_value_t *reader, array_t *list, const char *eof_format) {
  // The stream belongs to the reader's caller and is not freed here. Each later step runs only
  // while e is still null, so the first error is the one reported.
  i_stream_t *stream = pnv_stream(reader);
  error_stack_t *e = pnv_expect(stream, kBegin, true);
  if (e == nullptr) e = bp_settings_parse_lines(reader, list);
  if (e == nullptr) e = pnv_expect(stream, kEnd, true);
  if (e == nullptr) {
    // Blank lines and comments may follow the end line. Anything else is an error, so a second
    // block of settings is refused and not silently dropped.
    pnv_skip_blank(stream);
    if (!is_eof(stream)) e = es_new(ES_CODE_SETTING_RANGE, eof_format, (uint64_t)is_get_line(stream));
  }
  return e;
}

// Settings of a Vuridodid that holds nothing and needs little memory.
const bp_setting_value_t kEmptySet[] = {
    {60, 1},     {91, 1},      {25, 1048576},  {129, 1048576}, {133, 512}, {138, 1},
    {26, 16777216}, {96, 1024}, {27, 16777216}, {106, 1},      {28, 1},    {81, 1},
    {83, 1},     {104, 1},     {103, 1},       {13, 0},        {19, 1024}, {155, 0},
};

// Settings for tests of the local store and its crash sweeps, so that they
// run in seconds: the smallest bodies, caches, buffers and header log the
// rules allow, while there are still two of each thing the store has many
// of (bodies in a cache, index cycles and files, header log files, queue
// threads, clusters per allocation). The values "empty" has for the header
// cache, the header log's buffers, the cluster table cache, the index write
// cache and the index mode (Disk) are kept.
const bp_setting_value_t kSmallSet[] = {
    // Clusters: bodies of two maximum blocklets, caches and queue of two
    // bodies, a quarter of a body as the read gap.
    {BP_SETTING_CLUSTER_BODY_SIZE, 65536},
    {BP_SETTING_CLUSTER_BODY_CACHE_SIZE, 131072},
    {BP_SETTING_CLUSTER_QUEUE_SIZE, 131072},
    {BP_SETTING_RETRIEVE_MAX_GAP_SIZE, 16384},
    {BP_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA, 131072},
    {BP_SETTING_CLUSTER_HEADER_CACHE_SIZE, 1048576},
    {BP_SETTING_CLUSTER_TABLE_CACHE_SIZE, 1024},
    {BP_SETTING_CLUSTER_ALLOCATE_BATCH_COUNT, 2},
    {BP_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 2},
    {BP_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, 2},
    // Header log: two files striped two blocks at a time, thresholds and
    // capacity of a few megabytes.
    {BP_SETTING_CLUSTER_HEADER_FILE_COUNT, 2},
    {BP_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 2},
    {BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 1048576},
    {BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 2097152},
    {BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 1048576},
    {BP_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 512},
    {BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 2097152},
    {BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, 1},
    // Index: two cycles in two files, loaded one cycle at a time, on disk.
    {BP_SETTING_INDEX_CACHE_MODE, 0},
    {BP_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 1024},
    {BP_SETTING_INDEX_MIN_SIZE, 1048576},
    {BP_SETTING_INDEX_FILE_COUNT, 2},
    {BP_SETTING_INDEX_LOAD_BUFFER_SIZE, 524288},
    // BLOB index: the smallest node caches, a heap that grows in small steps
    // and reserves nothing up front.
    {BP_SETTING_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE, 5},
    {BP_SETTING_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE, 3},
    {BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC, 0},
    {BP_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS, 16},
    {BP_SETTING_REFERENCE_COUNT_VERIFY_CACHE_SIZE, 1048576},
};

// A predefined set: its name, the summary line of its header and the values
// it changes from the defaults, in the order they are set.
struct predefined_t {
  const char *name;
  // Completes the sentence "...a Vuridodid which is optimized" in the header, on a line of its
  // own. write_header adds the full stop, so the text here has none.
  const char *summary;
  // Null for a set that changes nothing; count must then be 0 so that the loop in apply_predefined
  // does not touch the pointer.
  const bp_setting_value_t *values;
  size_t count;
};

// "default" carries no values at all: it leaves the record as it is and does not reset it. For the
// other sets sizeof derives the count, so a pair added to an array is picked up without a second
// edit.
const predefined_t kPredefined[] = {
    {"default", "for best all round performance", nullptr, 0},
    {"empty", "for the empty vuridodid", kEmptySet, sizeof kEmptySet / sizeof kEmptySet[0]},
    {"small", "for quick tests of the local store", kSmallSet, sizeof kSmallSet / sizeof kSmallSet[0]},
};

// Uses the library's release date and not the current day, so the generated header does not change
// with the day it is written.
std::string release_date_text() {
  char date[DATETIME_TEXT_SIZE];
  return datetime_format_date(BP_LIBRARY_RELEASE_DATE, date);
}

void write_header(const char *name, const char *summary, rope_t *out) {
  const std::string rule(78, '#');
  const std::string date = release_date_text();
  // A nullptr entry marks a line that needs a value filled in. The entries are told apart only by
  // their order: first the date, then the summary, then the modification line.
  const char *lines[] = {
      "#",
      "# Vuridodid Settings File",
      "# -----------------------",
      nullptr,  // date
      "# Purpose    : This file contains settings that can be used to tune the",
      "#              behavior of the Vuridodid.",
      "# NoWarranty : To the extent permitted by law there is NO WARRANTY.",
      "#",
      "# Summary",
      "# -------",
      "# This settings file can be used to create a Vuridodid which is optimized",
      nullptr,  // summary
      "#",
      "# Settings Types",
      "# --------------",
      "# There are three types of vuridodid settings:",
      "# - Create time settings: can only be set upon vuridodid creation.",
      "# - Restart settings: cannot be changed on a remote vuridodid. You must stop",
      "#   the vuridodid server accessing the vuridodid and change the settings",
      "#   locally before restarting the server.",
      "# - Run time settings: can be changed while a server is running, and take",
      "#   effect immediately.",
      "#",
      "# Modification Log",
      "# ----------------",
      nullptr,  // modification
      "#",
  };
  rope_append_printf(out, "%s\n", rule.c_str());
  // Counts the nullptr entries met so far. Inserting another one in front of an existing entry
  // would shift the meaning of those after it, so the switch below has to be changed with the
  // array.
  int placeholder = 0;
  for (const char *line : lines) {
    if (line != nullptr) {
      rope_append_printf(out, "%s\n", line);
      continue;
    }
    switch (placeholder++) {
      case 0: rope_append_printf(out, "# Date       : %s\n", date.c_str()); break;
      case 1: rope_append_printf(out, "# %s.\n", summary); break;
      // The third nullptr arrives here with placeholder at 2. Any further one would also print the
      // modification line.
      default:
        rope_append_printf(out, "# %s Embedded in the Vuridodid as the predefined \"%s\" settings.\n",
                           date.c_str(), name);
        break;
    }
  }
  rope_append_printf(out, "%s\n\n", rule.c_str());
}

// Applies a set and writes its header into header.
error_stack_t *apply_predefined(const char *name, bp_settings_t *settings, rope_t *header) {
  for (const predefined_t &set : kPredefined) {
    // Names match without regard to case. The header gets the caller's spelling, not the table's,
    // so asking for "EMPTY" puts "EMPTY" in the modification line.
    if (!is(name, set.name)) continue;
    // The values are laid over what the record already holds, and the result is not verified. A
    // caller that wants the plain predefined set must start from a record at its defaults.
    for (size_t i = 0; i < set.count; ++i) bp_settings_set(settings, set.values[i].id, set.values[i].value);
    write_header(name, set.summary, header);
    return nullptr;
  }
  // Reached before anything was set or written, so an unknown name leaves both the record and the
  // header rope as they were. The code is the generic one, unlike the errors from reading a text.
  return es_new(ES_CODE_GENERIC, "The predefined settings name \"%s\" is not recognized.", name);
}

}  // namespace

// ---- one value ------------------------------------------------------------------------

rope_t *bp_settings_value_text(uint32_t id, int64_t value) {
  RS_ASSERT(id < BP_SETTINGS_COUNT, "Invalid setting requested.");
  // The id is tested again after the assertion so that the table is not indexed out of range if
  // the assertion lets execution go on. Deprecated ids return null without an assertion.
  if (id >= BP_SETTINGS_COUNT || bp_settings_table[id].deprecated != 0) return nullptr;
  bool known = false;
  std::string text = value_form(id, value, &known);
  // Among settings that are not deprecated, this catches those without a text form. Callers
  // walking all ids must leave out the cluster header version, or they end in this failure.
  if (!known) {
    RS_FAIL("Unknown setting field.");
    return nullptr;
  }
  // A new rope that the caller has to destroy.
  return rope_create_str(text.c_str());
}

void bp_settings_log_changes(const bp_settings_t *old_settings, const bp_settings_t *new_settings,
                             log_t *log) {
  // The changes are counted in a pass of their own because the summary line with the total goes
  // out before the line for each setting.
  unsigned changed = 0;
  for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id)
    if (bp_settings_get(old_settings, id) != bp_settings_get(new_settings, id)) ++changed;
  // A null log is accepted and means that nothing is reported.
  if (log == nullptr) return;
  log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "Changed %u repository settings.", changed);
  for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id) {
    int64_t before = bp_settings_get(old_settings, id), after = bp_settings_get(new_settings, id);
    if (before == after) continue;
    // Ids without a text form (deprecated, not settable) are shown as numbers.
    bool known_before = false, known_after = false;
    std::string a = value_form(id, before, &known_before), b = value_form(id, after, &known_after);
    if (!known_before) a = number_text(before);
    if (!known_after) b = number_text(after);
    log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "%s has changed from %s to %s.",
               bp_settings_name(id), a.c_str(), b.c_str());
  }
}

error_stack_t *bp_settings_parse_value(bp_setting_value_t *pair, const char *name, const char *text) {
  int64_t id = bp_settings_id_by_name(name);
  // Tested while the id is still signed; after the cast below, -1 would be a huge index into the
  // table.
  if (id < 0) return es_new(ES_CODE_SETTING_RANGE, "%s is not a run time setting.", name);
  pair->id = static_cast<uint32_t>(id);
  // An old text that still names a retired setting is accepted. pair->value is not written on this
  // path, so the caller has to initialise the pair, as bp_settings_parse_lines does with {0, 0}.
  if (bp_settings_table[id].deprecated != 0) {
    low_log_printf(LOG_LEVEL_WARNING, low_log_identifier(),
                   "The %s setting has been deprecated. The setting no longer has an effect.",
                   bp_settings_table[id].name);
    return nullptr;
  }
  pair->value = 0;
  return code9(read_form(pair->id, text, &pair->value));
}

error_stack_t *bp_settings_parse_number(const char *text, int64_t *value) {
  *value = 0;
  return text_error(rs_string_to_i64(text, value));
}

error_stack_t *bp_settings_parse_size(const char *text, int64_t *value) {
  *value = 0;
  return text_error(misc_parse_ssize(text, value));
}

// The caller picks the number to store for "Unlimited", since one form uses 0 and another -1. Any
// other text must be a valid size.
error_stack_t *bp_settings_parse_size_or_unlimited(const char *text, int64_t *value, int64_t unlimited) {
  if (!is(text, "Unlimited")) return bp_settings_parse_size(text, value);
  *value = unlimited;
  return nullptr;
}

// ---- named values -------------------------------------------------------------------------

int64_t bp_settings_hash_from_name(const char *name) {
  // Starts at the failure value because value_of leaves it alone when no name matches. Real hash
  // numbers are 0 or more, so read_form can test for success with *v >= 0.
  int64_t v = -1;
  return value_of(kHashes, name, &v) ? v : -1;
}

const char *bp_settings_index_cache_mode_name(int64_t mode) { return name_of(kCacheModes, mode, "Unknown"); }
const char *bp_settings_sift_method_name(int64_t method) { return name_of(kSiftMethods, method, "Unknown."); }
const char *bp_settings_pool_type_name(int64_t type) { return name_of(kPoolTypes, type, "Unknown."); }

// ---- texts ----------------------------------------------------------------------------------

error_stack_t *bp_settings_parse_lines(parse_name_value_t *reader, array_t *list) {
  i_stream_t *stream = pnv_stream(reader);
  // Both ropes are reused for each line and released once after the loop. For that reason errors
  // leave the loop with break and do not return directly.
  rope_t *name = rope_create_str(nullptr), *value = rope_create_str(nullptr);
  error_stack_t *e = nullptr;
  for (;;) {
    pnv_skip_blank(stream);
    // Only looks at the next character: a '=' is taken as the start of the end line and stays in
    // the stream for pnv_expect. A text that simply ends also stops the loop without an error, and
    // read_text then looks for the end line.
    if (is_eof(stream) || is_char(stream) == '=') break;
    int64_t id = -1;
    e = pnv_read_tuple(reader, name, value, &id);
    if (e != nullptr) break;
    // The tuple was well formed, but its name is not in the table. This is reported here, where
    // the line number is at hand.
    if (id < 0) {
      e = es_new(ES_CODE_SETTING_RANGE, "Unknown setting \"%s\" on line %" PRIu64 ".", rope_str(name),
                 (uint64_t)is_get_line(stream));
      break;
    }
    bp_setting_value_t pair = {0, 0};
    e = bp_settings_parse_value(&pair, rope_str(name), rope_str(value));
    if (e != nullptr) {
      // Adds the position to an error that came from the value alone, since read_form does not
      // know about lines.
      es_add(e, "Error at line %" PRIu64 ".", (uint64_t)is_get_line(stream));
      break;
    }
    // Pairs are appended as they are read, so after an error the list still holds those of the
    // lines before it. Callers must not apply a list when an error was returned.
    array_append(list, &pair);
  }
  rope_destroy(name);
  rope_destroy(value);
  return code9(e);
}

// Only turns text into pairs, in the order of the text. No record is involved, so rules between
// settings are not checked, and settings missing from the text do not appear in the list.
error_stack_t *bp_settings_text_to_list(const rope_t *text, array_t *list) {
  i_stream_t *stream = is_new();
  is_att_rope(stream, text);
  parse_name_value_t *reader = pnv_new(stream, field_id, BP_SETTINGS_COUNT);
  error_stack_t *e = read_text(reader, list, "Expecting EOF on line %" PRIu64 ".");
  // The reader works on the stream, so it is released first.
  pnv_free(reader);
  is_free(stream);
  return code9(e);
}

error_stack_t *bp_settings_text_apply(const rope_t *text, bp_settings_t *settings, uint32_t *failed_id,
                                      uint64_t *failed_line) {
  // Both outputs are optional. They start as "no setting" and "no line", and they keep those
  // values when the text itself cannot be parsed; only a failed verification fills them in.
  if (failed_id != nullptr) *failed_id = BP_SETTINGS_COUNT;
  if (failed_line != nullptr) *failed_line = 0;
  // Happens before parsing, so the old contents are gone whatever the outcome. A text that cannot
  // be parsed leaves the record at its defaults.
  bp_settings_reset_defaults(settings);
  array_t *list = array_new(sizeof(bp_setting_value_t));
  i_stream_t *stream = is_new();
  is_att_rope(stream, text);
  parse_name_value_t *reader = pnv_new(stream, field_id, BP_SETTINGS_COUNT);
  error_stack_t *e = read_text(reader, list, "Expecting EOF at line %" PRIu64 ".");
  // The values enter the record only after the whole text has been read, and they are verified
  // together, because a rule may compare two settings given on different lines. If verification
  // fails, the record keeps the rejected values, so the caller must not go on using it.
  if (e == nullptr) {
    bp_settings_set_list(settings, list);
    uint32_t id = BP_SETTINGS_COUNT;
    e = bp_settings_verify_all(settings, &id);
    if (e != nullptr) {
      if (failed_id != nullptr) *failed_id = id;
      // A rule about a setting the text did not give has no line.
      uint64_t line = pnv_field_line(reader, id);
      if (line != 0) {
        es_add(e, "Error at line %" PRIu64 ".", (uint64_t)line);
        if (failed_line != nullptr) *failed_line = line;
      }
    }
  }
  // Released only now because pnv_field_line above asks the reader on which line a setting stood.
  pnv_free(reader);
  is_free(stream);
  array_free(list);
  return code9(e);
}

error_stack_t *bp_settings_load_text_file(bp_settings_t *settings, const char *path) {
  rope_t *text = rope_create_str(nullptr);
  error_stack_t *e = file_read_all(path, FILE_TEXT, text);
  // Runs only if the file could be read. A read error therefore keeps its own code and leaves the
  // record untouched, while a bad text comes back with the settings code and a changed record.
  if (e == nullptr) e = bp_settings_text_apply(text, settings, nullptr, nullptr);
  rope_destroy(text);
  return e;
}

void bp_settings_write_text(const bp_settings_t *settings, rope_t *) { bp_settings_check(settings); }

// ---- predefined sets --------------------------------------------------------------------------

error_stack_t *bp_settings_apply_predefined(const char *name, bp_settings_t *settings) {
  // apply_predefined always writes a header for a known name. Here only the values are wanted, so
  // the header goes into a scratch rope that is thrown away.
  rope_t *scratch = rope_create_str(nullptr);
  error_stack_t *e = apply_predefined(name, settings, scratch);
  rope_destroy(scratch);
  return e;
}

// Works on a record and a header rope of its own and adds to out only after success, so an unknown
// name leaves out empty. The caller must pass an empty rope.
error_stack_t *bp_save_predefined_text(const char *name, rope_t *out) {
  RS_ASSERT(rope_is_empty(out), "Rope is not NULL.");
  // The server configuration template has no text of its own yet.
  if (is(name, "server")) return nullptr;
  bp_settings_t *settings = bp_settings_create();
  rope_t *header = rope_create_str(nullptr);
  error_stack_t *e = apply_predefined(name, settings, header);
  RS_ASSERT(rope_is_empty(out), "Rope should be empty.");
  if (e == nullptr) {
    rope_append_rope(out, header);
    bp_settings_write_text(settings, out);
  }
  rope_destroy(header);
  bp_settings_destroy(settings);
  return e;
}

// The result is the current directory followed by a fixed file name. The name depends only on
// whether "server" was asked for, so all other names share one file name.
void bp_save_predefined_file_name(const char *name, rope_t *out) {
  if (out == nullptr) {
    RS_FAIL("Rope is NULL.");
    return;
  }
  RS_ASSERT(rope_is_empty(out), "File name is not empty.");
  // Repeats the asserted condition so that a rope with contents is left alone even if the
  // assertion returns; appending would produce a meaningless path.
  if (!rope_is_empty(out)) return;
  pathname_cwd(out);
  rope_append_str(out, is(name, "server") ? "vuridodid_config.txt" : "vuridodid_settings.txt");
}

rope_t *bp_save_predefined_help(void) {
  return rope_create_str(
      "   The available predefined settings are:\n"
      "      default                   - balance between speed and reduction for best\n"
      "                                  performance.\n"
      "      empty                     - an empty vuridodid that can contain no data,\n"
      "                                  but consumes little memory.\n");
}

rope_t *bp_save_predefined_help_with_server(void) {
  // Extends the rope that the plain help returns and hands the same one on, so the caller has a
  // single rope to destroy.
  rope_t *help = bp_save_predefined_help();
  rope_append_str(help,
                  "   The available predefined server config is:\n"
                  "      server                    - default server config template.");
  return help;
}
