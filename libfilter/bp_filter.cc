// bp_filter: registrar, scanner set, enable mask and the DisabledFilters text.
//
// Invariants: the registrar and the scanner set are built by one thread at
// library start and only read afterwards; a registration is never changed
// once copied in, so pointers into the registrar stay valid until finalise.
#include "libfilter/bp_filter.h"

#include <cstdarg>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_scanner.h"
#include "libfilter/zavo_filter.h"

namespace {

// A row of the reference list. Registration uses it in both directions: a listed name must come
// with its listed type, and a listed type may not be taken under another name.
struct reference_entry {
  const char *name;
  uint8_t type;
};

// The known filters and filter settings, by name and type.
const reference_entry kReference[] = {
    {"none", BP_FILTER_TYPE_NONE},
    {"null", BP_FILTER_TYPE_NULL},
    {"unknown", BP_FILTER_TYPE_UNKNOWN},
    {"random", BP_FILTER_TYPE_RANDOM},
    {"playback", BP_FILTER_TYPE_PLAYBACK},
    {"tar", BP_FILTER_TYPE_TAR},
    {"commvault", BP_FILTER_TYPE_COMMVAULT},
    {"networker", BP_FILTER_TYPE_NETWORKER},
    {"tsm", BP_FILTER_TYPE_TSM},
    {"hpdp", BP_FILTER_TYPE_HPDP},
    {"rman2K", BP_FILTER_TYPE_RMAN2K},
    {"rman4K", BP_FILTER_TYPE_RMAN4K},
    {"rman8K", BP_FILTER_TYPE_RMAN8K},
    {"rman16K", BP_FILTER_TYPE_RMAN16K},
    {"rman32K", BP_FILTER_TYPE_RMAN32K},
    {"cpio_newc", BP_FILTER_TYPE_CPIO_NEWC},
    {"netappdump", BP_FILTER_TYPE_NETAPPDUMP},
    {"mtf", BP_FILTER_TYPE_MTF},
    {"luminex", BP_FILTER_TYPE_LUMINEX},
};
const size_t kReferenceCount = sizeof kReference / sizeof kReference[0];

// Names of the reference list that are filter settings, not filters.
const char *const kSettingNames[] = {"playback", "random", "unknown", "null", "none"};

// Null until bp_filter_initialise creates it, and null again after bp_filter_registrar_destroy.
// bp_filter_registration_count answers 0 in that state, which keeps the loops here from touching a
// missing array.
array_t *g_registrar = nullptr;
// Set as the last step of build_scanners, so it never points at a half-filled set. It stays null
// when no filter is registered.
bp_filter_scanner_set_t *g_scanners = nullptr;

// Stops at the field size even when the NUL is missing; a result of 256 therefore means "not
// terminated", which registration_is_sound relies on.
size_t field_length(const char *field) { return strnlen(field, BP_FILTER_TEXT_SIZE); }

// Exact, case-sensitive match. Comparing lengths first keeps a name from matching a longer one
// that merely starts with it.
bool same_name(const char *a, const char *b) {
  size_t la = field_length(a), lb = field_length(b);
  return la == lb && memcmp(a, b, la) == 0;
}

// Takes explicit lengths because option items are slices of a longer text with no NUL at their
// end.
bool equal_nocase(const char *a, size_t la, const char *b, size_t lb) {
  return la == lb && block_compare_nocase(a, la, b, lb) == 0;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Only the low six bits of the type choose the bit, so types 64 apart share one: 10 and 74 both
// give bit 10. The listed types, 1 to 26, each have their own.
uint64_t bit_of(uint32_t type) { return uint64_t(1) << (type & 63); }

// Checks neither the index nor the registrar. Callers must keep i below
// bp_filter_registration_count(), which also rules out a null registrar.
const bp_filter_registration_t *registration_at(uint64_t i) {
  return static_cast<const bp_filter_registration_t *>(array_get(g_registrar, i));
}

// Compares every pair once. This must hold before filters register: with one name listed under two
// types, no type could satisfy both rows in registration_is_sound.
void check_reference_list() {
  for (size_t i = 0; i < kReferenceCount; ++i) {
    for (size_t j = i + 1; j < kReferenceCount; ++j) {
      RS_ASSERT(strcmp(kReference[i].name, kReference[j].name) != 0,
                "Filter name %s appears more than once in the reference list\n",
                kReference[i].name);
      RS_ASSERT(kReference[i].type != kReference[j].type,
                "Filter type for filter %s appears more than once in the reference list\n",
                kReference[i].name);
    }
  }
}

int register_callback(const bp_filter_registration_t *registration) {
  return bp_filter_register(registration);
}

// Compiles the registered magics into scanners. The fixed arrays of 64 entries cannot overflow
// because bp_filter_register refuses a 65th registration. A filter registered after this has run
// is not in the set.
void build_scanners() {
  uint64_t count = bp_filter_registration_count();
  if (count == 0) return;
  auto *set = static_cast<bp_filter_scanner_set_t *>(mem_calloc(sizeof(bp_filter_scanner_set_t)));
  block_t needles[BP_FILTER_MAX_REGISTRATIONS];
  uint64_t j = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const bp_filter_registration_t *r = registration_at(i);
    // Taken over all registrations, including those without a magic, so it bounds the header bytes
    // needed by whichever filter is run.
    if (r->header_size > set->largest_header_size) set->largest_header_size = r->header_size;
    block_t own = {nullptr, 0};
    if (r->magic_length != 0) {
      own = {const_cast<uint8_t *>(r->magic), r->magic_length};
      needles[j] = own;
      // Needles are packed while registrations are not, so this map leads from a match back to its
      // filter. If registrations 0 and 2 have magics and 1 has none, the map starts {0, 2} and
      // needle 1 belongs to registration 2.
      set->needle_registration[j] = i;
      ++j;
    }
    // Created even without a magic, so per_registration can be indexed directly by registration
    // number.
    set->per_registration[i] = rs_scanner_create_default(&own, 1);
  }
  set->registration_count = count;
  set->needle_count = j;
  if (j != 0) set->combined = rs_scanner_create_default(needles, j);
  g_scanners = set;
}

}  // namespace

// The codes are written after the memset because zero is not one of the status or marker values.
void bp_filter_header_state_reset(bp_filter_header_state_t *state) {
  memset(state, 0, sizeof *state);
  state->status = BP_FILTER_NOT_HEADER;
  state->marker_type = BP_FILTER_MARKER_NONE;
}

// The order matters: the reference list is checked before registrations are judged against it, the
// registrar exists before the walk fills it, and the scanners come last because they are built
// from the finished registrar. Calling bp_filter_register beforehand would already create the
// registrar and make bp_filter_initialise report a failure.
error_stack_t *bp_filter_library_initialise(void) {
  if (g_scanners != nullptr) {
    RS_FAIL("Filter scanner non-NULL.");
    return nullptr;
  }
  check_reference_list();
  bp_filter_initialise();
  zavo_filter_walk_registry(register_callback);
  build_scanners();
  return nullptr;
}

// Tears down in reverse order of the start: first the scanners, then the registrar holding the
// magics they were built from. Both pointers end up null, so the library can be started again.
void bp_filter_library_finalise(void) {
  if (g_scanners != nullptr) {
    for (uint64_t i = 0; i < g_scanners->registration_count; ++i) {
      if (g_scanners->per_registration[i] != nullptr)
        scanner_destroy(g_scanners->per_registration[i]);
    }
    if (g_scanners->combined != nullptr) scanner_destroy(g_scanners->combined);
    mem_free(g_scanners);
    g_scanners = nullptr;
  }
  bp_filter_registrar_destroy();
}

const bp_filter_scanner_set_t *bp_filter_scanners(void) { return g_scanners; }

void bp_filter_initialise(void) {
  if (g_registrar != nullptr) {
    RS_FAIL("bp_filter_initialise: Registrar non-NULL!");
    return;
  }
  g_registrar = array_new(sizeof(bp_filter_registration_t));
}

// Does nothing without a registrar. It invalidates every registration pointer handed out by the
// lookup functions, and the names returned by bp_filter_type_name.
void bp_filter_registrar_destroy(void) {
  if (g_registrar == nullptr) return;
  array_free(g_registrar);
  g_registrar = nullptr;
}

// Each failed check is reported; the registration is then not taken.
#define REGISTRATION_CHECK(cond, ...) \
  do {                                \
    if (!(cond)) {                    \
      RS_FAIL(__VA_ARGS__);           \
      return false;                   \
    }                                 \
  } while (0)

namespace {

// Judges a registration against the fields' own rules, then against those already registered, then
// against the reference list. The text checks come first because later steps compare the name and
// print it with %s, which needs the NUL.
bool registration_is_sound(const bp_filter_registration_t *r) {
  REGISTRATION_CHECK(r != nullptr, "Filter registration is NULL.");
  // A length below 256 proves there is a NUL inside the field, so at most 255 characters are
  // usable.
  REGISTRATION_CHECK(field_length(r->name) < BP_FILTER_TEXT_SIZE,
                     "Filter registration name exceeds allocated size.");
  REGISTRATION_CHECK(field_length(r->name) >= 1,
                     "Filter registration name must have at least 1 character.");
  REGISTRATION_CHECK(field_length(r->version) < BP_FILTER_TEXT_SIZE,
                     "Filter registration version information exceeds allocated size.");
  REGISTRATION_CHECK(r->create != nullptr, "Filter registration create function is NULL.");
  REGISTRATION_CHECK(r->destroy != nullptr, "Filter registration destroy function is NULL.");
  REGISTRATION_CHECK(r->process_header != nullptr,
                     "Filter registration process header function is NULL.");
  REGISTRATION_CHECK(r->additional_information != nullptr,
                     "Filter registration additional information function is NULL.");
  REGISTRATION_CHECK(r->advance_offsets != nullptr,
                     "Filter registration advance offsets function is NULL.");
  REGISTRATION_CHECK(r->get_magic_offset != nullptr,
                     "Filter registration get magic offset function is NULL.");
  for (uint64_t i = 0; i < bp_filter_registration_count(); ++i) {
    REGISTRATION_CHECK(!same_name(registration_at(i)->name, r->name),
                       "Filter registration name already registered. Filter registration names "
                       "must be unique.");
  }
  for (uint64_t i = 0; i < bp_filter_registration_count(); ++i) {
    REGISTRATION_CHECK(registration_at(i)->type != r->type,
                       "Filter registration magic already registered. Filter registration "
                       "magics must be unique.");
  }
  for (uint64_t i = 0; i < bp_filter_registration_count(); ++i) {
    const bp_filter_registration_t *o = registration_at(i);
    // Only the common length is compared, so a magic that is a prefix of another is refused too: a
    // 4-byte magic clashes with a 6-byte one starting with the same four bytes, as both would
    // match at one position. A zero length skips the test, so several filters may have no magic.
    const uint8_t shorter = o->magic_length < r->magic_length ? o->magic_length : r->magic_length;
    REGISTRATION_CHECK(shorter == 0 || memcmp(o->magic, r->magic, shorter) != 0,
                       "Filter registration magic already registered. Filter registration "
                       "magics must be unique.");
  }
  bool known = false;
  for (size_t i = 0; i < kReferenceCount; ++i) {
    const reference_entry &e = kReference[i];
    // The match is case-sensitive. "TAR" with type 10 falls to the else branch at the "tar" row
    // and is refused because 10 is reserved; "TAR" with type 30 passes every row and is merely
    // logged as unrecognized.
    if (same_name(r->name, e.name)) {
      known = true;
      REGISTRATION_CHECK(r->type == e.type,
                         "Filter %s has registered with incorrect type %u. The known type for "
                         "this filter is %u",
                         e.name, unsigned(r->type), unsigned(e.type));
    } else {
      REGISTRATION_CHECK(r->type != e.type,
                         "Filter %s has registered with incorrect type %u. This type is reserved "
                         "for the %s filter",
                         r->name, unsigned(r->type), e.name);
    }
  }
  // A name outside the reference list is allowed, provided its type is not a listed one.
  if (!known) {
    low_log_printf(3, nullptr, "Unrecognized filter %s registered", r->name);
  }
  return true;
}

}  // namespace

// Returns 0 when taken and -1 when refused, leaving the registrar's contents unchanged on refusal.
// It creates the registrar on first use.
int bp_filter_register(const bp_filter_registration_t *r) {
  if (g_registrar == nullptr) bp_filter_initialise();
  if (!registration_is_sound(r)) return -1;
  // This limit is what the 64-entry arrays in build_scanners and in the scanner set depend on.
  if (array_count(g_registrar) >= BP_FILTER_MAX_REGISTRATIONS) {
    RS_FAIL("Too many filter registrations.");
    return -1;
  }
  array_append(g_registrar, r);
  return 0;
}

uint64_t bp_filter_registration_count(void) {
  return g_registrar == nullptr ? 0 : array_count(g_registrar);
}

const bp_filter_registration_t *bp_filter_registration_get(uint64_t index) {
  if (index >= bp_filter_registration_count()) return nullptr;
  return registration_at(index);
}

// Types are unique among registrations, so the first hit is the only one.
const bp_filter_registration_t *bp_filter_registration_by_type(uint32_t type) {
  for (uint64_t i = 0; i < bp_filter_registration_count(); ++i) {
    if (registration_at(i)->type == type) return registration_at(i);
  }
  return nullptr;
}

// Matches by type rather than by address, so a caller's own copy of a registration is found as
// well. *index is written only when the result is true.
bool bp_filter_registration_index(const bp_filter_registration_t *registration, uint64_t *index) {
  if (registration == nullptr) return false;
  for (uint64_t i = 0; i < bp_filter_registration_count(); ++i) {
    if (registration_at(i)->type == registration->type) {
      *index = i;
      return true;
    }
  }
  return false;
}

// Ignores case, unlike the uniqueness check at registration; if two names differ only in case, the
// one registered first is returned.
const bp_filter_registration_t *bp_filter_registration_by_name(const char *name) {
  if (name == nullptr) return nullptr;
  size_t n = strlen(name);
  for (uint64_t i = 0; i < bp_filter_registration_count(); ++i) {
    const bp_filter_registration_t *r = registration_at(i);
    if (equal_nocase(r->name, field_length(r->name), name, n)) return r;
  }
  return nullptr;
}

// Refuses just the five setting names, so a name absent from the reference list counts as real.
// The comparison is case-sensitive.
bool bp_filter_is_real_name(const char *name) {
  for (const char *s : kSettingNames) {
    if (same_name(name, s)) return false;
  }
  return true;
}

void bp_filter_mask_set_all(uint64_t *mask) { *mask = ~uint64_t(0); }
void bp_filter_mask_clear(uint64_t *mask, uint32_t type) { *mask &= ~bit_of(type); }
void bp_filter_mask_set(uint64_t *mask, uint32_t type) { *mask |= bit_of(type); }
bool bp_filter_mask_test(uint64_t mask, uint32_t type) { return (mask & bit_of(type)) != 0; }

// Clears bits of registered real filters only; setting types and unregistered types keep theirs.
// With tar (10) and mtf (22) registered, a full mask becomes 0xFFFFFFFFFFBFFBFF.
void bp_filter_disable_all(uint64_t *mask) {
  for (uint64_t i = 0; i < bp_filter_registration_count(); ++i) {
    const bp_filter_registration_t *r = registration_at(i);
    if (bp_filter_is_real_name(r->name)) bp_filter_mask_clear(mask, r->type);
  }
}

// Starts with everything enabled and clears one bit per listed filter. For "tar, mtf" the first
// item is [0, 3), the comma is at 3, the look-ahead finds text at 5, and the second item is [5,
// 8), leaving bits 10 and 22 clear.
error_stack_t *bp_filter_parse_options(uint64_t *mask, const char *text) {
  bp_filter_mask_set_all(mask);
  if (text == nullptr) text = "";
  const size_t n = strlen(text);
  // "None" and "All" are compared with the whole text, so " None" with a leading blank is not
  // accepted here and ends in the single-option error below.
  if (equal_nocase(text, n, "None", 4)) return nullptr;
  if (equal_nocase(text, n, "All", 3)) {
    bp_filter_disable_all(mask);
    return nullptr;
  }
  size_t p = 0;
  for (;;) {
    while (p < n && is_space(text[p])) ++p;
    const size_t start = p;
    while (p < n && !is_space(text[p]) && text[p] != ',') ++p;
    const char *item = text + start;
    const size_t length = p - start;
    const bp_filter_registration_t *found = nullptr;
    for (uint64_t i = 0; i < bp_filter_registration_count() && found == nullptr; ++i) {
      const bp_filter_registration_t *r = registration_at(i);
      if (bp_filter_is_real_name(r->name) &&
          equal_nocase(r->name, field_length(r->name), item, length)) {
        found = r;
      }
    }
    // An empty item, as in "tar,,mtf", also lands here: registered names have at least one
    // character, so a length of 0 matches none and is reported as an unknown option.
    if (found == nullptr) {
      if (equal_nocase(item, length, "None", 4)) {
        return es_new(ES_CODE_GENERIC, "\"None\" can only be used as a single option.");
      }
      if (equal_nocase(item, length, "All", 3)) {
        return es_new(ES_CODE_GENERIC, "\"All\" can only be used as a single option.");
      }
      return es_new(ES_CODE_GENERIC, "Unknown ISV Filter option \"%.*s\".", int(length), item);
    }
    // The mask began with all bits set, so a clear bit means an earlier item cleared it. "tar,TAR"
    // fails here, since names are matched without case.
    if (!bp_filter_mask_test(*mask, found->type)) {
      return es_new(ES_CODE_GENERIC, "Filter \"%s\" exists more than once in the options list.",
                    found->name);
    }
    bp_filter_mask_clear(mask, found->type);
    while (p < n && is_space(text[p])) ++p;
    if (p == n) return nullptr;
    // Blanks alone do not separate items: in "tar mtf" the character after the blank is 'm', not a
    // comma.
    if (text[p] != ',') return es_new(ES_CODE_GENERIC, "Missing ',' delimiter.");
    ++p;
    // Looks past the comma without moving p, so that "tar, " gets its own message instead of being
    // parsed as an empty item.
    size_t q = p;
    while (q < n && is_space(text[q])) ++q;
    if (q == n) return es_new(ES_CODE_GENERIC, "Missing ISV Filter option after ','.");
  }
}

// Lists the filters whose bit is clear, in registration order and with registered spelling, so
// parsing a text and formatting it again may reorder it. Setting names are left out, as the parser
// would not accept them.
rope_t *bp_filter_format_options(uint64_t mask) {
  rope_t *text = rope_create_str("");
  uint64_t real = 0, named = 0;
  for (uint64_t i = 0; i < bp_filter_registration_count(); ++i) {
    const bp_filter_registration_t *r = registration_at(i);
    if (!bp_filter_is_real_name(r->name)) continue;
    ++real;
    // A set bit means the filter is enabled and so does not belong in the list of disabled ones.
    if (bp_filter_mask_test(mask, r->type)) continue;
    if (named++ != 0) rope_append_str(text, ", ");
    rope_append_bytes(text, r->name, field_length(r->name));
  }
  if (named == 0 && real != 0) rope_set_str(text, "None");
  // Replaces the list built so far when every real filter is disabled; a sole registered filter
  // that is disabled therefore reads "All", not its name. With no real filter both counts are 0
  // and the text is also "All".
  if (named == real) rope_set_str(text, "All");
  return text;
}

rope_t *bp_filter_mask_to_text(uint64_t mask) { return bp_filter_format_options(mask); }

// Type 1 is answered before the lookup, so a registration cannot change that text. For a
// registered type the pointer leads into the registrar and lasts only as long as it does.
const char *bp_filter_type_name(uint32_t type) {
  if (type == BP_FILTER_TYPE_NONE) return "unfiltered";
  const bp_filter_registration_t *r = bp_filter_registration_by_type(type);
  return r != nullptr ? r->name : "unknown";
}

const char *bp_filter_dll_version(void) { return "<non DLL build>"; }

// Does no length checks: name and version must each fit 256 bytes including the NUL. A
// magic_length of at most 255 always fits, and magic may be null when the length is 0.
void bp_filter_describe(bp_filter_registration_t *r, const char *name, uint8_t type,
                        const char *version, uint8_t attribute, const void *magic,
                        uint8_t magic_length, uint32_t header_size,
                        const bp_filter_callbacks_t *callbacks) {
  memcpy(r->name, name, strlen(name) + 1);
  r->type = type;
  memcpy(r->version, version, strlen(version) + 1);
  r->meta_data_attribute = attribute;
  if (magic_length != 0) memcpy(r->magic, magic, magic_length);
  r->magic_length = magic_length;
  r->header_size = header_size;
  r->create = callbacks->create;
  r->process_header = callbacks->process_header;
  r->additional_information = callbacks->additional_information;
  r->advance_offsets = callbacks->advance_offsets;
  r->get_magic_offset = callbacks->get_magic_offset;
  r->destroy = callbacks->destroy;
}

uint32_t bp_filter_stateless_create(log_t *, const bp_filter_options_t *, uint64_t *,
                                    void **instance) {
  if (instance != nullptr) *instance = nullptr;
  return 0;
}

uint32_t bp_filter_stateless_destroy(void *, log_t *, uint64_t *) { return 0; }

uint32_t bp_filter_stateless_advance(void *, log_t *, uint64_t *, uint32_t) { return 0; }

// Answering 0 places the header start at the match itself. The match position is not examined;
// only missing data rejects the match.
int64_t bp_filter_magic_at_start(void *, log_t *, uint64_t *, uint64_t, const uint8_t *data,
                                 uint64_t) {
  return data == nullptr ? -1 : 0;
}

int64_t bp_filter_instance_magic_at_start(void *instance, log_t *, uint64_t *, uint64_t,
                                          const uint8_t *data, uint64_t) {
  return instance == nullptr || data == nullptr ? -1 : 0;
}

// Suitable only for an instance allocated with the matching mem_ functions; one holding further
// allocations needs its own destroy.
uint32_t bp_filter_instance_free(void *instance, log_t *, uint64_t *) {
  mem_free(instance);
  return 0;
}

uint32_t bp_filter_instance_advance(void *instance, log_t *, uint64_t *, uint32_t) {
  return instance == nullptr ? uint32_t(BP_FILTER_ERROR) : 0;
}

// Leaves the marker untouched, so a caller must look at the result before reading it.
uint32_t bp_filter_no_information(void *, log_t *, uint64_t *, uint32_t, uint32_t,
                                  bp_filter_marker_t *) {
  return BP_FILTER_ERROR;
}

// The file and line passed on are those of this function, so log entries do not show which filter
// called; the format text has to make that clear.
void bp_filter_debug(log_t *log, const char *format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log_vprintf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, format, args);
  va_end(args);
}
