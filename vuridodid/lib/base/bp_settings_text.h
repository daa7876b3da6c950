// bp_settings_text: the settings text people write, a block between
// "=====(BeginVuridodidSettingsV2)=====" and
// "=====(EndVuridodidSettingsV2)=====" of lines "Name value" with "#"
// comments, read into a settings record or a list of (id, value) pairs; one
// value turned into its text form and back; and the predefined sets
// "default", "empty" and "small" with their header text.
//
// Callers may rely on: names and named values match without regard to
// case; every reading error names its line and carries code 9; reading
// into a record starts from the defaults and ends with the whole record
// verified. The text is outside input: nothing in it can assert.
#pragma once

#include <cstdint>

struct array_t;
struct bp_setting_value_t;
struct bp_settings_t;
struct error_stack_t;
struct log_t;
struct parse_name_value_t;
struct rope_t;

// One value: a new rope with its written form, null for a deprecated id.
rope_t *bp_settings_value_text(uint32_t id, int64_t value);
void bp_settings_log_changes(const bp_settings_t *old_settings, const bp_settings_t *new_settings,
                             log_t *log);
// The pair gets the id and, for a live setting, the value read from text.
error_stack_t *bp_settings_parse_value(bp_setting_value_t *pair, const char *name, const char *text);
error_stack_t *bp_settings_parse_number(const char *text, int64_t *value);
error_stack_t *bp_settings_parse_size(const char *text, int64_t *value);
error_stack_t *bp_settings_parse_size_or_unlimited(const char *text, int64_t *value,
                                                   int64_t unlimited);

// Named values.
int64_t bp_settings_hash_from_name(const char *name);  // -1 when unknown
const char *bp_settings_index_cache_mode_name(int64_t mode);
const char *bp_settings_sift_method_name(int64_t method);
const char *bp_settings_pool_type_name(int64_t type);

// Reading texts. The list is an array_t of bp_setting_value_t.
error_stack_t *bp_settings_parse_lines(parse_name_value_t *reader, array_t *list);
error_stack_t *bp_settings_text_to_list(const rope_t *text, array_t *list);
// failed_id (171 when none) and failed_line (0 when the text did not give
// the failing id) may be null.
error_stack_t *bp_settings_text_apply(const rope_t *text, bp_settings_t *settings,
                                      uint32_t *failed_id, uint64_t *failed_line);
error_stack_t *bp_settings_load_text_file(bp_settings_t *settings, const char *path);
// The settings lines of a record as text; this system writes none.
void bp_settings_write_text(const bp_settings_t *settings, rope_t *out);

// Predefined sets, named without regard to case: "default" (the table's
// defaults), "empty" (a Vuridodid that holds nothing and needs little
// memory) and "small" (for tests of the local store: 64K cluster bodies,
// caches of two bodies, an index of two cycles in two files, a header log of
// two files and a few megabytes, two queue threads). A set changes only its
// own values; every set passes bp_settings_verify_all on a default record.
error_stack_t *bp_settings_apply_predefined(const char *name, bp_settings_t *settings);
error_stack_t *bp_save_predefined_text(const char *name, rope_t *out);
void bp_save_predefined_file_name(const char *name, rope_t *out);
rope_t *bp_save_predefined_help(void);
rope_t *bp_save_predefined_help_with_server(void);
