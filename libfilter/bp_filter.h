// bp_filter: the contract between backup-format filters and the engine that
// runs them, and the process-wide framework that holds them.
//
// A filter recognises one backup application's headers in a byte stream and
// reports where they lie (metadata ranges, content boundaries, padding) so
// that the parser can keep them out of the content blocklets. Filters never
// change stream bytes. Each filter is a registration record with six
// callbacks; every callback treats the bytes it is given as hostile: it reads
// only within the length handed to it, and a stream that does not fit its
// format is answered NOT_HEADER, never an assertion.
//
// The framework (registrar, scanners over the magics) is built once by
// bp_filter_library_initialise from the descriptor table of zavo_filter and
// is read-only afterwards, so any number of threads may filter at once.
// Registration checks and a second start are assertions: they are
// programming errors of the descriptors, not of the stream.
//
// The DisabledFilters setting is a 64-bit enable mask (bit = type & 63, a set
// bit enables the filter); bp_filter_parse_options and
// bp_filter_format_options (also named bp_filter_mask_to_text) turn it into
// and out of its text form.
#pragma once

#include <cstdint>

struct error_stack_t;
struct log_t;
struct rope_t;
struct scanner_t;

// Status codes written into a header state or returned by callbacks.
enum : uint32_t {
  BP_FILTER_NEED_MORE_DATA = 0x096D8889u,
  BP_FILTER_NOT_HEADER = 0x092F4D50u,
  BP_FILTER_HEADER = 0x0BF68050u,
  BP_FILTER_SKIP = 0x03B910A9u,
  BP_FILTER_ERROR = 0x03E4CAB2u,
};

// The one extra range a header may report.
enum : uint32_t {
  BP_FILTER_MARKER_NONE = 0x0C6F0C38u,
  BP_FILTER_MARKER_META_DATA = 0x0AEC17CEu,
  BP_FILTER_MARKER_BOUNDARY = 0x0B5604B6u,
  BP_FILTER_MARKER_PADDING = 0x0C9F3E94u,
  BP_FILTER_MARKER_INVALID = 0x0267E4D3u,
};

// Filter types of the reference list. 1 to 5 name filter settings, not
// filters: 1 unfiltered, 3 auto-detect.
enum : uint8_t {
  BP_FILTER_TYPE_NONE = 1,
  BP_FILTER_TYPE_NULL = 2,
  BP_FILTER_TYPE_UNKNOWN = 3,
  BP_FILTER_TYPE_RANDOM = 4,
  BP_FILTER_TYPE_PLAYBACK = 5,
  BP_FILTER_TYPE_TAR = 10,
  BP_FILTER_TYPE_COMMVAULT = 11,
  BP_FILTER_TYPE_NETWORKER = 12,
  BP_FILTER_TYPE_TSM = 13,
  BP_FILTER_TYPE_HPDP = 14,
  BP_FILTER_TYPE_RMAN2K = 15,
  BP_FILTER_TYPE_RMAN4K = 16,
  BP_FILTER_TYPE_RMAN8K = 17,
  BP_FILTER_TYPE_RMAN16K = 18,
  BP_FILTER_TYPE_RMAN32K = 19,
  BP_FILTER_TYPE_CPIO_NEWC = 20,
  BP_FILTER_TYPE_NETAPPDUMP = 21,
  BP_FILTER_TYPE_MTF = 22,
  BP_FILTER_TYPE_LUMINEX = 26,
};

// Location kinds the engine appends for the parser.
enum : uint32_t {
  BP_FILTER_LOCATION_BOUNDARY = 0,
  BP_FILTER_LOCATION_META_DATA = 1,
  BP_FILTER_LOCATION_PARTIAL = 2,  // a split header's first bytes, kept for the next buffer
};

enum {
  BP_FILTER_TEXT_SIZE = 256,  // name, version and magic fields
  BP_FILTER_MAX_REGISTRATIONS = 64,
};

// What process_header fills; offsets are relative to the current buffer.
struct bp_filter_header_state_t {
  uint32_t status;         // reset: BP_FILTER_NOT_HEADER
  uint32_t header_length;  // metadata bytes at the header (HEADER)
  int64_t next_header_offset;
  uint8_t boundary_present;
  int64_t boundary_offset;
  uint32_t marker_type;  // reset: BP_FILTER_MARKER_NONE
  int64_t marker_offset;
  uint32_t marker_length;
};

// One extra marker from additional_information.
struct bp_filter_marker_t {
  uint32_t type;
  int64_t offset;
  uint32_t length;
};

// A location the engine reports (32 bytes). Offsets are relative to the
// buffer being filtered; negative only for kind 2.
struct bp_filter_location_t {
  uint32_t kind;
  uint8_t filter_type;
  int64_t offset;
  uint64_t length;  // 0 for a boundary
  uint8_t meta_data_attribute;
};
static_assert(sizeof(bp_filter_location_t) == 32, "location records are 32 bytes");

// Options handed to create: a text and its length (empty in this system).
struct bp_filter_options_t {
  const char *text;
  uint64_t length;
};

// The callbacks. instance may be null for filters without state; log may be
// null; reserved points at a zeroed word no filter of this system uses.
typedef uint32_t (*bp_filter_create_fn)(log_t *log, const bp_filter_options_t *options,
                                        uint64_t *reserved, void **instance);
typedef uint32_t (*bp_filter_process_header_fn)(void *instance, log_t *log,
                                                bp_filter_header_state_t *state, uint64_t *reserved,
                                                int64_t offset, const uint8_t *data,
                                                uint32_t length);
typedef uint32_t (*bp_filter_additional_information_fn)(void *instance, log_t *log,
                                                        uint64_t *reserved, uint32_t from,
                                                        uint32_t to, bp_filter_marker_t *marker);
typedef uint32_t (*bp_filter_advance_offsets_fn)(void *instance, log_t *log, uint64_t *reserved,
                                                 uint32_t length);
// Offset of the magic within the header for a match at match_position of
// data[0, length); negative rejects the match.
typedef int64_t (*bp_filter_get_magic_offset_fn)(void *instance, log_t *log, uint64_t *reserved,
                                                 uint64_t match_position, const uint8_t *data,
                                                 uint64_t length);
typedef uint32_t (*bp_filter_destroy_fn)(void *instance, log_t *log, uint64_t *reserved);

struct bp_filter_registration_t {
  char name[BP_FILTER_TEXT_SIZE];     // NUL-terminated, at least 1 character
  uint8_t type;                       // also the bit in the enable mask
  char version[BP_FILTER_TEXT_SIZE];  // NUL-terminated
  uint8_t meta_data_attribute;        // copied into every location and metadata record
  uint8_t magic[BP_FILTER_TEXT_SIZE];
  uint8_t magic_length;  // 0: never found by auto-detection
  uint32_t header_size;  // most bytes needed to judge one header
  bp_filter_create_fn create;
  bp_filter_process_header_fn process_header;
  bp_filter_additional_information_fn additional_information;
  bp_filter_advance_offsets_fn advance_offsets;
  bp_filter_get_magic_offset_fn get_magic_offset;
  bp_filter_destroy_fn destroy;
};

// The scanners built at library start: one over every magic (needle j is
// registration needle_registration[j]) and one per registration over its own
// magic (over one empty needle when it has none).
struct bp_filter_scanner_set_t {
  scanner_t *combined;
  uint64_t needle_count;
  uint64_t needle_registration[BP_FILTER_MAX_REGISTRATIONS];
  uint64_t registration_count;
  scanner_t *per_registration[BP_FILTER_MAX_REGISTRATIONS];
  uint32_t largest_header_size;
};

// Library start and stop. initialise returns null (kept as an error stack for
// its callers); a second start without finalise is an assertion. finalise is
// safe when the framework never started.
error_stack_t *bp_filter_library_initialise(void);
void bp_filter_library_finalise(void);
// The scanner set, or null when the framework is not started or has no filter.
const bp_filter_scanner_set_t *bp_filter_scanners(void);

// Registrar.
void bp_filter_initialise(void);
void bp_filter_registrar_destroy(void);
int bp_filter_register(const bp_filter_registration_t *registration);
uint64_t bp_filter_registration_count(void);
const bp_filter_registration_t *bp_filter_registration_get(uint64_t index);
const bp_filter_registration_t *bp_filter_registration_by_type(uint32_t type);
bool bp_filter_registration_index(const bp_filter_registration_t *registration, uint64_t *index);
const bp_filter_registration_t *bp_filter_registration_by_name(const char *name);

// A reference-list name that is a filter setting rather than a filter.
bool bp_filter_is_real_name(const char *name);

// Header state reset values.
void bp_filter_header_state_reset(bp_filter_header_state_t *state);

// Enable mask.
void bp_filter_mask_set_all(uint64_t *mask);
void bp_filter_mask_clear(uint64_t *mask, uint32_t type);
void bp_filter_mask_set(uint64_t *mask, uint32_t type);
bool bp_filter_mask_test(uint64_t mask, uint32_t type);
void bp_filter_disable_all(uint64_t *mask);

// DisabledFilters text to mask: null, or an error stack with code -1 (the
// mask is then partly written and must not be used).
error_stack_t *bp_filter_parse_options(uint64_t *mask, const char *text);
// Mask to text: a new rope the caller destroys. Both names are one function.
rope_t *bp_filter_format_options(uint64_t mask);
rope_t *bp_filter_mask_to_text(uint64_t mask);

// "unfiltered" for type 1, the registration name for a registered type, else
// "unknown".
const char *bp_filter_type_name(uint32_t type);

// Filter library information.
const char *bp_filter_dll_version(void);

// For the descriptors: the six callbacks, and a registration filled from
// them. Texts are copied up to their NUL and the magic up to its length, so
// a reused record keeps an earlier descriptor's bytes behind them.
struct bp_filter_callbacks_t {
  bp_filter_create_fn create;
  bp_filter_process_header_fn process_header;
  bp_filter_additional_information_fn additional_information;
  bp_filter_advance_offsets_fn advance_offsets;
  bp_filter_get_magic_offset_fn get_magic_offset;
  bp_filter_destroy_fn destroy;
};
void bp_filter_describe(bp_filter_registration_t *registration, const char *name, uint8_t type,
                        const char *version, uint8_t attribute, const void *magic,
                        uint8_t magic_length, uint32_t header_size,
                        const bp_filter_callbacks_t *callbacks);

// Callbacks shared by filters without state: create gives no instance,
// destroy and advance_offsets answer 0, additional_information has no markers.
uint32_t bp_filter_stateless_create(log_t *log, const bp_filter_options_t *options,
                                    uint64_t *reserved, void **instance);
uint32_t bp_filter_stateless_destroy(void *instance, log_t *log, uint64_t *reserved);
uint32_t bp_filter_stateless_advance(void *instance, log_t *log, uint64_t *reserved,
                                     uint32_t length);
// get_magic_offset of a filter whose magic opens its header.
int64_t bp_filter_magic_at_start(void *instance, log_t *log, uint64_t *reserved,
                                 uint64_t match_position, const uint8_t *data, uint64_t length);
// The same for a filter with an instance: -1 without one.
int64_t bp_filter_instance_magic_at_start(void *instance, log_t *log, uint64_t *reserved,
                                          uint64_t match_position, const uint8_t *data,
                                          uint64_t length);
// destroy of a filter whose instance is one block of the runtime's memory.
uint32_t bp_filter_instance_free(void *instance, log_t *log, uint64_t *reserved);
// advance_offsets of a filter that keeps no offsets but needs its instance.
uint32_t bp_filter_instance_advance(void *instance, log_t *log, uint64_t *reserved,
                                    uint32_t length);
uint32_t bp_filter_no_information(void *instance, log_t *log, uint64_t *reserved, uint32_t from,
                                  uint32_t to, bp_filter_marker_t *marker);

// A Debug line about unexpected stream contents; nothing without a log.
void bp_filter_debug(log_t *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
