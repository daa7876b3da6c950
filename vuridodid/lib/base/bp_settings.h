// bp_settings: the 171 numbered settings of a Vuridodid. A static table
// gives each setting its id, name, kind (create-time, restart, run-time),
// default and text form; bp_settings_t holds one value per id and the
// version history of the settings, and is saved as the big-endian settings
// file "admin/settings.dat" (header, values, MD5 of all bytes before it).
//
// Callers may rely on: values are signed 64-bit, read and written by id,
// with no rule applied on set (bp_settings_verify checks them); deprecated
// ids never change through bp_settings_set; the loader treats the file as
// hostile (length, digest, count, versions and named values are all checked
// before use). A bad record, an id above 170 or an unknown comparison class
// is an assertion. A record is filled by one thread, then only read.
#pragma once

#include <cstdint>

struct array_t;
struct bp_statistics_t;
struct blocklet_parser_t;
struct error_stack_t;
struct log_t;
struct rope_t;

// The live values belong in the first and last fields of bp_settings_t, magic1 and magic2. Each
// DEAD value is the bitwise complement of its live one: 0xD320F02A ^ 0x2CDF0FD5 is 0xFFFFFFFF, so
// one field cannot match both states at once.
enum : uint32_t {
  BP_SETTINGS_MAGIC1 = 0xD320F02Au,
  BP_SETTINGS_MAGIC2 = 0xE9A6E7D6u,
  BP_SETTINGS_MAGIC1_DEAD = 0x2CDF0FD5u,
  BP_SETTINGS_MAGIC2_DEAD = 0x16591829u,
};

enum : uint32_t {
  // One more than the highest id, 170. It sizes bp_settings_table and bounds the loops over ids,
  // and bp_settings_text_apply also uses it as an id that means "no setting". It has to grow
  // together with the id list and the table.
  BP_SETTINGS_COUNT = 171,
  BP_SETTINGS_VERSION = 127,
  BP_SETTINGS_OLDEST_VERSION = 110,
  BP_SETTINGS_HEADER_SIZE = 168,  // the values start here
  // An MD5 digest is 128 bits, hence 16 bytes.
  BP_SETTINGS_DIGEST_SIZE = 16,
  BP_SETTINGS_MAX_FILE_SIZE = 100000,
};

// Every setting id by its table name (the trailing "_" of a name dropped).
enum : uint32_t {
  // An id is a position, not just a label: it indexes bp_settings_table and the values array of a
  // record, and the predefined sets use it too. Renumbering an id or reusing a retired one would
  // therefore give stored values another meaning. A new setting takes the next free number at the
  // end, and BP_SETTINGS_COUNT rises with it.
  BP_SETTING_DEPRECATED_LOG_LEVEL = 0,
  BP_SETTING_BLOCKLET_PARSER = 1,
  BP_SETTING_MINIMUM_BLOCKLET_LENGTH = 2,
  BP_SETTING_MEAN_BLOCKLET_LENGTH = 3,
  BP_SETTING_MAXIMUM_BLOCKLET_LENGTH = 4,
  BP_SETTING_COMPRESSION_FUNCTION = 5,
  BP_SETTING_HASH_FUNCTION = 6,
  BP_SETTING_BLOB_TAG = 7,
  BP_SETTING_REFERENCE_COUNTING = 8,
  BP_SETTING_BITMAP_BITS_PER_BLOCKLET = 9,
  BP_SETTING_BITMAP_RUNS_PER_CYCLE = 10,
  BP_SETTING_BITMAP_SET_BIT_COUNT = 11,
  BP_SETTING_BITMAP_COMPRESSION_FUNCTION = 12,
  BP_SETTING_INDEX_CACHE_MODE = 13,
  BP_SETTING_INDEX_INITIAL_WIDTH = 14,
  BP_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD = 15,
  BP_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD = 16,
  BP_SETTING_INDEX_READ_CACHE_SIZE = 17,
  BP_SETTING_INDEX_READ_CACHE_CYCLE_COUNT = 18,
  BP_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE = 19,
  BP_SETTING_INDEX_MAX_SIZE = 20,
  BP_SETTING_INDEX_SIFT_METHOD = 21,
  BP_SETTING_INDEX_SIFT_STRENGTH = 22,
  BP_SETTING_CLUSTER_BODY_SIZE = 23,
  BP_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT = 24,
  BP_SETTING_CLUSTER_HEADER_CACHE_SIZE = 25,
  BP_SETTING_CLUSTER_BODY_CACHE_SIZE = 26,
  BP_SETTING_CLUSTER_QUEUE_SIZE = 27,
  BP_SETTING_CLUSTER_QUEUE_THREAD_COUNT = 28,
  BP_SETTING_CLUSTER_CACHE_LOOKUP_COUNT = 29,
  BP_SETTING_CLUSTER_TREE_FURCATION = 30,
  BP_SETTING_CLUSTER_TREE_DEPTH = 31,
  BP_SETTING_RETRIEVE_MAX_GAP_SIZE = 32,
  BP_SETTING_VERIFY_LAST_SIZE = 33,
  BP_SETTING_DELETE_BUFFER_SIZE = 34,
  BP_SETTING_RETRIEVE_BUFFER_SIZE = 35,
  BP_SETTING_STORE_BUFFER_SIZE = 36,
  BP_SETTING_VERIFY_BUFFER_SIZE = 37,
  BP_SETTING_RETRIEVE_IMPLEMENTATION = 38,
  BP_SETTING_RETRIEVE_THREAD_COUNT = 39,
  BP_SETTING_RETRIEVE_THREAD_BUFFER_SIZE = 40,
  BP_SETTING_MAX_DISK = 41,
  BP_SETTING_INDEX_MUTEX_COUNT = 42,
  BP_SETTING_INDEX_SWEEP_COUNT = 43,
  BP_SETTING_INDEX_SWEEP_DELAY = 44,
  BP_SETTING_DUPLICATE_THRESHOLD = 45,
  BP_SETTING_DEDUPLICATE_THRESHOLD = 46,
  BP_SETTING_DISK_RESERVE_SIZE = 47,
  // Retired, but its slot stays so that the ids after it do not move. The live setting of the same
  // name is 96, a separate id with its own value.
  BP_SETTING_DEPRECATED_CLUSTER_TABLE_CACHE_SIZE = 48,
  BP_SETTING_DEADLOCK_DETECTION = 49,
  BP_SETTING_BLOCKLET_TENURE_THRESHOLD = 50,
  BP_SETTING_POOL_TYPE = 51,
  BP_SETTING_DIRECT_IO = 52,
  BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE = 53,
  BP_SETTING_BLOCKLET_BUFFER_SIZE = 54,
  BP_SETTING_CLUSTER_TABLE_SET_SIZE = 55,
  // Retired in the same way as 48; the live setting of the same name is 97.
  BP_SETTING_DEPRECATED_CLUSTER_TABLE_REUSE_THRESHOLD = 56,
  BP_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS = 57,
  BP_SETTING_CLUSTER_TABLE_FLUSH_THRESHOLD = 58,
  BP_SETTING_BLOB_TENURE_THRESHOLD = 59,
  BP_SETTING_MAX_CLUSTER_COUNT = 60,
  BP_SETTING_CLUSTER_ALLOCATE_LOW_THRESHOLD = 61,
  BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD = 62,
  BP_SETTING_AUTOMATIC_REPOPULATE_INDEX = 63,
  BP_SETTING_REPLICATE_SOURCE_BUFFER_SIZE = 64,
  BP_SETTING_REPLICATE_TARGET_BUFFER_SIZE = 65,
  BP_SETTING_BNP3_FIRST_MENU_COUNT = 66,
  BP_SETTING_BNP3_NEXT_MENU_COUNT = 67,
  BP_SETTING_BNP3_BLOCKLET_SEQUENCE_COUNT = 68,
  BP_SETTING_CLUSTER_CACHE_AGING_ALGORITHM = 69,
  BP_SETTING_CLUSTER_RUN_SIZE = 70,
  BP_SETTING_VERIFY_THREAD_COUNT = 71,
  BP_SETTING_VERIFY_UNCLEAN_SHUTDOWN = 72,
  BP_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE = 73,
  BP_SETTING_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE = 74,
  BP_SETTING_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE = 75,
  BP_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE = 76,
  BP_SETTING_INDEX_COMPACT_TARGET = 77,
  BP_SETTING_INDEX_COMPACT_TOLERANCE = 78,
  BP_SETTING_INDEX_MIN_SIZE = 79,
  BP_SETTING_INDEX_LOAD_BACKGROUND = 80,
  BP_SETTING_CLUSTER_HEADER_FILE_COUNT = 81,
  BP_SETTING_CLUSTER_HEADER_FILE_GROWTH = 82,
  BP_SETTING_INDEX_FILE_COUNT = 83,
  BP_SETTING_INDEX_FILE_GROWTH = 84,
  BP_SETTING_INDEX_DISK_CACHE = 85,
  BP_SETTING_JOURNAL = 86,
  BP_SETTING_JOURNAL_FILE_SIZE = 87,
  BP_SETTING_BITMAP_SIZE = 88,
  BP_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH = 89,
  BP_SETTING_DISABLED_FILTERS = 90,
  BP_SETTING_CLUSTER_ALLOCATE_BATCH_COUNT = 91,
  BP_SETTING_BNP3_PENDING_MENU_COUNT = 92,
  BP_SETTING_INDEX_CYCLE_SIZE = 93,
  BP_SETTING_CLUSTER_TABLE_BLOCK_SIZE = 94,
  BP_SETTING_CLUSTER_TABLE_FLUSH_PERCENT = 95,
  BP_SETTING_CLUSTER_TABLE_CACHE_SIZE = 96,
  BP_SETTING_CLUSTER_TABLE_REUSE_THRESHOLD = 97,
  BP_SETTING_INDEX_DISK_CACHE_BUFFER_SIZE = 98,
  BP_SETTING_INDEX_NEW_CACHE_SIZE = 99,
  BP_SETTING_INDEX_NEW_CACHE_CYCLE_COUNT = 100,
  BP_SETTING_DISTRIBUTED_DIRECT_ACCESS = 101,
  BP_SETTING_GUEST_CLUSTER_BODY_CACHE_SIZE = 102,
  BP_SETTING_INDEX_FILE_CYCLES_PER_RUN = 103,
  BP_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN = 104,
  BP_SETTING_BLOCKLET_INDEX_FREQUENCY = 105,
  BP_SETTING_RETRIEVE_QUEUE_THREAD_COUNT = 106,
  BP_SETTING_BLOB_STORES_FULL_HASH = 107,
  BP_SETTING_BNP3_MENU_BATCH_COUNT = 108,
  BP_SETTING_BNP3_BLOCKLETS_PER_ROUND_COUNT = 109,
  BP_SETTING_BLOB_BUDGET_OPERATIONS = 110,
  BP_SETTING_BLOB_BUDGET_WINDOW = 111,
  BP_SETTING_BLOB_BUDGET_READ_COUNT = 112,
  BP_SETTING_BLOB_BUDGET_WRITE_COUNT = 113,
  BP_SETTING_CLUSTER_HEADER_CACHE2_ENABLED = 114,
  BP_SETTING_CLUSTER_HEADER_CACHE2_SIZE = 115,
  BP_SETTING_CLUSTER_HEADER_CACHE2_FILE_COUNT = 116,
  BP_SETTING_CLUSTER_HEADER_CACHE2_BLOCKS_PER_RUN = 117,
  BP_SETTING_CLUSTER_HEADER_CACHE2_BUFFER_SIZE = 118,
  BP_SETTING_BLOB_HEADER_VERSION = 119,
  BP_SETTING_BNP4_MENU_COUNT = 120,
  BP_SETTING_BNP4_PENDING_MENU_COUNT = 121,
  BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC = 122,
  BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC_PERCENT = 123,
  BP_SETTING_BLOB_INDEX_DATA_MAX_ALLOC = 124,
  BP_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS = 125,
  BP_SETTING_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS = 126,
  BP_SETTING_MAX_CLUSTER_RUN_SIZE = 127,
  // The one setting whose form is BP_FORM_NOT_SETTABLE: it is not deprecated, yet it has no text
  // form. Code that walks all ids and asks for text must treat it apart, as
  // bp_settings_log_changes does by showing the plain number.
  BP_SETTING_CLUSTER_HEADER_VERSION = 128,
  BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE = 129,
  BP_SETTING_CLUSTER_HEADER_RATIO = 130,
  BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD = 131,
  BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD = 132,
  BP_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE = 133,
  BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY = 134,
  BP_SETTING_CLUSTER_HEADER_ROUND_UP_SIZE = 135,
  BP_SETTING_CLUSTER_HEADER_EXTRA_CHECKING = 136,
  BP_SETTING_CLUSTER_HEADER_INDEX_FILE_GROWTH = 137,
  BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE = 138,
  BP_SETTING_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP = 139,
  BP_SETTING_STORE_MAXIMUM_BLOBS_TO_EXAMINE = 140,
  BP_SETTING_VERIFY_BLOCKLETS_ON_READ = 141,
  BP_SETTING_COMPACT_CLUSTERS_BATCH_COUNT = 142,
  BP_SETTING_FILTER_SCAN_WINDOW = 143,
  BP_SETTING_FILTER_SKIP_LENGTH = 144,
  BP_SETTING_REFERENCE_COUNT_JOURNAL_FILE_SIZE = 145,
  BP_SETTING_REFERENCE_COUNT_JOURNAL_BUFFER_SIZE = 146,
  BP_SETTING_REFERENCE_COUNT_JOURNAL_WRITE_THRESHOLD = 147,
  BP_SETTING_SHARED_MEMORY_MODIFICATION_CHECK = 148,
  BP_SETTING_REFERENCE_COUNT_VERIFY_CACHE_SIZE = 149,
  BP_SETTING_COMPACT_THREAD_COUNT = 150,
  BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE = 151,
  BP_SETTING_INDEX_LOAD_BUFFER_SIZE = 152,
  BP_SETTING_REPLICATE_DEFER_BLOB_TREE_FLUSH = 153,
  BP_SETTING_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP = 154,
  BP_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA = 155,
  BP_SETTING_STORE_COMPACT_CLUSTERS = 156,
  BP_SETTING_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS = 157,
  BP_SETTING_WORK_QUEUE_THREAD_COUNT = 158,
  BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT = 159,
  BP_SETTING_SCRUB_TYPES = 160,
  BP_SETTING_SCRUB_INTERVAL = 161,
  BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT = 162,
  BP_SETTING_VERIFY_BLOBS_THREAD_COUNT = 163,
  BP_SETTING_VERIFY_BLOBS_BATCH_SIZE = 164,
  BP_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES = 165,
  BP_SETTING_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE = 166,
  BP_SETTING_DEFERRED_BLOB_STITCH_COUNT = 167,
  BP_SETTING_DEFERRED_BLOB_STITCH_SOURCES = 168,
  BP_SETTING_VERIFY_REFERENCES_ONLINE_BATCH_SIZE = 169,
  BP_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT = 170,
};

// How a value may change once a Vuridodid exists.
enum bp_setting_kind_t : uint32_t {
  // Can be chosen only when the Vuridodid is created.
  BP_SETTING_CREATE_TIME = 0,
  // Cannot be changed through a running server: the server has to be stopped, the setting changed
  // locally and the server started again.
  BP_SETTING_RESTART = 1,
  // Can be changed while a server is running and takes effect at once.
  BP_SETTING_RUN_TIME = 2,
};

// The value forms of the settings text (bp_settings_text).
enum bp_setting_form_t : uint32_t {
  // Both directions stop here: value_form reports the value as having no text, and read_form
  // returns an error.
  BP_FORM_NONE,                 // deprecated: no text
  BP_FORM_NOT_SETTABLE,         // ClusterHeaderVersion_
  // Plain decimal text, written with std::to_string and read with bp_settings_parse_number.
  BP_FORM_NUMBER,
  BP_FORM_SIZE,
  // Only 1 is written as "Enabled"; 0 and any other number come out as "Disabled". Reading stores
  // exactly 1 or 0, so a stored 2 would be written as "Disabled" and read back as 0.
  BP_FORM_SWITCH,
  // Zero and negative values are written as "Unlimited", and that word is read back as 0. A stored
  // -5 thus returns as 0 after a trip through text.
  BP_FORM_SIZE_OR_UNLIMITED_0,  // "Unlimited" is 0
  // Zero is an ordinary size here, unlike in the form above. Any negative value is written as
  // "Unlimited" and read back as -1, so -5 returns as -1.
  BP_FORM_SIZE_OR_UNLIMITED,    // "Unlimited" is -1
  BP_FORM_NUMBER_OR_UNLIMITED,  // "Unlimited" is -1
  // Only 0 itself is written as "Disabled"; a negative value is shown as a number.
  BP_FORM_NUMBER_OR_DISABLED,   // "Disabled" is 0
  BP_FORM_SIZE_OR_DISABLED,     // "Disabled" is 0
  // The value is the id of a blocklet parser, and the text is the name that parser reports for
  // itself.
  BP_FORM_PARTITIONER,
  BP_FORM_CODEC,
  BP_FORM_HASH,
  BP_FORM_TAG_KIND,
  BP_FORM_BITMAP_CODEC,
  BP_FORM_CACHE_MODE,
  BP_FORM_SIFT_METHOD,
  BP_FORM_POOL_TYPE,
  BP_FORM_AGING,
  // The value is a set of option bits held in the signed 64-bit slot; the code casts it to
  // uint64_t and back around the calls to the filter library.
  BP_FORM_FILTER_LIST,
  // The value is a mask of three bits, 0 to 7. A number outside that range is shown in decimal
  // instead of being passed to the mask formatter.
  BP_FORM_BUDGET_MASK,
  BP_FORM_SCRUB_TYPES,
  BP_FORM_INTERVAL,
};

// One row of the static table. Rows are fetched by position, as in bp_settings_table[id], so the
// row at index i must describe setting i; a row out of place would give a setting another one's
// name, default and text form.
struct bp_setting_row_t {
  // Nonzero for a retired setting. bp_settings_value_text then returns null, and
  // bp_settings_parse_value accepts the line with a warning and does not read its value.
  uint32_t deprecated;
  uint32_t id;
  // Used both for finding a setting by name in a settings text and for naming it in errors and log
  // lines, so renaming a row stops older texts from being accepted.
  const char *name;
  bp_setting_kind_t kind;
  int64_t default_value;
  // Selects the branch in both value_form and read_form. A change of form must keep the two in
  // step, or text that was written can no longer be read.
  bp_setting_form_t form;
};

// The array bound ties the table to BP_SETTINGS_COUNT, but a row left out would only be
// zero-filled, not rejected, so count and rows have to be changed together.
extern const bp_setting_row_t bp_settings_table[BP_SETTINGS_COUNT];

// One (setting id, value) pair, as lists of new values hold them.
struct bp_setting_value_t {
  // Must be below BP_SETTINGS_COUNT, since users of a pair index the table with it.
  uint32_t id;
  // The number after parsing, not the text. It has not been checked against the rules between
  // settings; bp_settings_verify_all does that once the pairs are in a record.
  int64_t value;
};

// One record. The two magic fields enclose the others, so a wild write that runs over either end
// is likely to disturb one of them. The version, date and revision triples describe the creator,
// the upgrader and the previous version separately.
struct bp_settings_t {
  uint32_t magic1;
  uint64_t version;
  uint64_t initial_version;
  uint64_t sub_version;
  uint64_t creator_version;
  uint32_t creator_date;
  uint32_t creator_revision;
  uint64_t upgrader_version;
  uint32_t upgrader_date;
  uint32_t upgrader_revision;
  uint64_t previous_version;
  uint32_t previous_date;
  uint32_t previous_revision;
  uint32_t creation_time;
  uint32_t upgrade_time;
  uint64_t creation_id;
  // The number of values; it is kept beside the array, so the two have to agree.
  uint32_t count;
  array_t *values;  // int64_t per id, index = id
  uint32_t magic2;
};

// Records.
bp_settings_t *bp_settings_create(void);
// Counterpart of bp_settings_create. bp_save_predefined_text shows the pairing: the record is
// destroyed on the error path as well as on success.
void bp_settings_destroy(bp_settings_t *settings);
void bp_settings_check(const bp_settings_t *settings);
void bp_settings_copy(const bp_settings_t *source, bp_settings_t *target);
// bp_settings_text_apply calls this before it reads a text, so a setting the text leaves out ends
// up at its default and not at the value the record held earlier.
void bp_settings_reset_defaults(bp_settings_t *settings);

// Values.
int64_t bp_settings_get(const bp_settings_t *settings, uint32_t id);
bool bp_settings_get_flag(const bp_settings_t *settings, uint32_t id);
// Values that depend on each other can be set in any order, because nothing is compared here. A
// caller that needs a consistent record has to run bp_settings_verify_all after the last set, as
// bp_settings_text_apply does.
void bp_settings_set(bp_settings_t *settings, uint32_t id, int64_t value);
// The elements are bp_setting_value_t. A list from bp_settings_parse_lines can also hold pairs for
// deprecated ids, with value 0.
void bp_settings_set_list(bp_settings_t *settings, const array_t *list);
uint32_t bp_settings_count(const bp_settings_t *settings);
uint64_t bp_settings_get_creation_id(const bp_settings_t *settings);
void bp_settings_set_creation_id(bp_settings_t *settings, uint64_t id);
uint64_t bp_settings_get_version(const bp_settings_t *settings);
uint64_t bp_settings_get_initial_version(const bp_settings_t *settings);
uint64_t bp_settings_get_sub_version(const bp_settings_t *settings);
uint64_t bp_settings_get_creator_version(const bp_settings_t *settings);
uint32_t bp_settings_get_creator_date(const bp_settings_t *settings);
uint32_t bp_settings_get_creator_revision(const bp_settings_t *settings);
uint64_t bp_settings_get_upgrader_version(const bp_settings_t *settings);
uint32_t bp_settings_get_upgrader_date(const bp_settings_t *settings);
uint32_t bp_settings_get_upgrader_revision(const bp_settings_t *settings);
uint64_t bp_settings_get_previous_version(const bp_settings_t *settings);
uint32_t bp_settings_get_previous_date(const bp_settings_t *settings);
uint32_t bp_settings_get_previous_revision(const bp_settings_t *settings);
uint32_t bp_settings_get_creation_time(const bp_settings_t *settings);
uint32_t bp_settings_get_upgrade_time(const bp_settings_t *settings);
bool bp_settings_version_at_least(const bp_settings_t *settings, uint64_t version,
                                  uint64_t sub_version);
bool bp_settings_is_readable_version(const bp_settings_t *settings);

// Table queries.
const char *bp_settings_name(uint32_t id);
// Test for a negative result before narrowing it to uint32_t: -1 would become 4294967295, far
// outside the table.
int64_t bp_settings_id_by_name(const char *name);  // -1 when unknown
bool bp_settings_is_active(uint32_t id);
bool bp_settings_is_create_time(uint32_t id);
bool bp_settings_is_changeable(uint32_t id);

// Comparison classes: 0 every id, 1 blocklet lengths, hash and tag kind,
// 2 create-time ids, 3 create-time and restart ids. 1 when equal.
enum {
  BP_SETTINGS_COMPARE_ALL = 0,
  // Class 1 picks settings by what they govern, while classes 2 and 3 pick them by kind; class 3
  // takes in all ids of class 2.
  BP_SETTINGS_COMPARE_PARSER = 1,
  BP_SETTINGS_COMPARE_CREATE = 2,
  BP_SETTINGS_COMPARE_RESTART = 3,
};
int bp_settings_compare(const bp_settings_t *a, const bp_settings_t *b, int comparison,
                        uint32_t *first_id);

// Hash, tag and partitioner.
enum : uint32_t { BP_SETTINGS_UNKNOWN_SIGNATURE = 27 };
// Translates the stored number of the hash setting into a signature id. A number it does not know
// gives BP_SETTINGS_UNKNOWN_SIGNATURE, which callers have to test before using the result;
// value_form prints "unknown" in that case and does not call sg_nickname.
uint32_t bp_settings_hash_signature(int64_t hash_value);
uint32_t bp_settings_get_hash_function(const bp_settings_t *settings);
uint64_t bp_settings_get_hash_width(const bp_settings_t *settings);
uint64_t bp_settings_get_stored_hash_width(const bp_settings_t *settings);
uint64_t bp_settings_get_tag_width(const bp_settings_t *settings);
error_stack_t *bp_check_tag_length(uint64_t tag_length, const bp_settings_t *settings);
int64_t bp_blob_tag_kind_from_value(int64_t value);
bool bp_settings_is_playback_parser(const bp_settings_t *settings);
blocklet_parser_t *bp_settings_create_parser(const bp_settings_t *settings);

// Versions.
rope_t *bp_settings_describe_versions(const bp_settings_t *settings);
void bp_settings_record_upgrade(bp_settings_t *settings, log_t *log, uint64_t version,
                                uint64_t sub_version);
void bp_settings_upgrade_version(bp_settings_t *settings, log_t *log, uint64_t version);

// The settings file.
uint64_t bp_settings_serialised_size(const bp_settings_t *settings);
rope_t *bp_settings_serialise(const bp_settings_t *settings);
// The decoder of the file form, for bp_settings_load and tests: reads the
// bytes into the record without touching the disk. *file_values is the
// count the file held; code 10001, 10004 or 10005 on failure.
error_stack_t *bp_settings_decode(bp_settings_t *settings, const uint8_t *bytes, uint64_t length,
                                  uint32_t *file_values);
error_stack_t *bp_settings_save(bp_statistics_t *statistics, log_t *log,
                                const bp_settings_t *settings, const char *path);
error_stack_t *bp_settings_load(bp_statistics_t *statistics, log_t *log, bp_settings_t *settings,
                                const char *path, int *upgraded);
