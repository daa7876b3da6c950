// bp_blob: the handle through which the engine builds, reads, changes and
// deletes one stored BLOB. It owns the BLOB's header and one chunk of its
// blocklet list, holds a reference and maybe a lock on the BLOB's tag in
// the BLOB space, and reaches its sub-tree through a store record. The
// blocklet side (chunk loading, blocklet numbers against list indexes, the
// BLOB map for non-linear BLOBs, offset location, appending) is in
// bp_blob_access.cc.
//
// Callers may rely on: every write (save, header update, chunk flush,
// delete) advances the tag's generation, and an object that locks the tag
// after another object's write reloads its header from disk, error 5 when
// the BLOB is gone. Errors of the sub-tree and the space come back
// unchanged. Chunks come from disk and are treated as hostile: a missing
// chunk, entries whose offsets go backwards, an offset in a hole or one no
// entry covers are error 6, never an assertion or a wrong answer. Misuse
// (locking twice, unlocking unsaved changes, use after delete) is an
// assertion.
//
// REQUIRES: one thread uses an object at a time; objects of one tag in
// several threads coordinate only through the tag's lock in the space.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

struct bp_blob_blocklet_list_t;
struct bp_blob_blocklet_t;
struct bp_blob_bplus_tree_t;
struct bp_blob_header_t;
struct bp_blob_map_t;
struct bp_blob_record_t;
struct bp_blob_space_t;
struct bp_blob_store_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_BLOB_MAGIC1 = 0xD54EBD59u,
  BP_BLOB_MAGIC2 = 0xCDFA0AA0u,
  BP_BLOB_MAGIC1_DEAD = 0x2AB142A6u,
  BP_BLOB_MAGIC2_DEAD = 0x3205F55Fu,
};

struct bp_blob_t {
  uint32_t magic1;
  uint8_t header_changed;
  uint8_t list_changed;
  uint8_t unsaved;
  uint8_t deleted;
  bp_settings_t *settings;
  bp_statistics_t *statistics;
  bp_blob_header_t *header;
  uint64_t cursor_index;
  uint64_t last_request;
  uint64_t cursor_offset;
  uint64_t chunk_first;
  uint64_t chunk_capacity;
  bp_blob_blocklet_list_t *chunk;
  uint8_t stored;
  bp_blob_space_t *space;
  bp_blob_bplus_tree_t *sub_tree;
  bp_blob_store_t *store;  // may be null
  uint64_t tag_width;
  std::vector<uint8_t> held_tag;
  bp_blob_record_t *tag_record;  // one reference held while not null
  uint32_t seen_generation;
  uint32_t lock_type;
  bp_blob_map_t *map;
  uint32_t magic2;
};

// ---- Life.
bp_blob_t *bp_blob_init(bp_settings_t *settings, bp_statistics_t *statistics, bp_blob_space_t *space,
                        bp_blob_bplus_tree_t *sub_tree, bp_blob_header_t *header, bp_blob_store_t *store);
// A BLOB about to be stored: Partial, with an all-zero tag until it is given one.
bp_blob_t *bp_blob_new(bp_settings_t *settings, bp_statistics_t *statistics, log_t *log, bp_blob_space_t *space,
                       bp_blob_bplus_tree_t *sub_tree, uint64_t entry_hash_width, bool support_non_linear);
// A stored BLOB whose header the sub-tree just found; takes a reference
// and the lock, then reloads. *out is null on failure.
error_stack_t *bp_blob_create(bp_settings_t *settings, bp_statistics_t *statistics, bp_blob_space_t *space,
                              uint32_t lock_type, bp_blob_bplus_tree_t *sub_tree, const bp_blob_header_t *header,
                              log_t *log, bp_blob_t **out);
// Unsaved changes are lost.
void bp_blob_destroy(bp_blob_t *blob);
void bp_blob_check(const bp_blob_t *blob);

// ---- Locking.
error_stack_t *bp_blob_lock(bp_blob_t *blob, log_t *log, uint32_t lock_type);
error_stack_t *bp_blob_try_lock(bp_blob_t *blob, log_t *log, uint32_t lock_type, bool *locked);
error_stack_t *bp_blob_change_lock(bp_blob_t *blob, log_t *log, uint32_t old_type, uint32_t new_type);
void bp_blob_unlock(bp_blob_t *blob);
error_stack_t *bp_blob_refresh(bp_blob_t *blob, log_t *log);
error_stack_t *bp_blob_reload(bp_blob_t *blob, log_t *log);

// ---- Writing.
error_stack_t *bp_blob_write_header(bp_blob_t *blob, bool defer, bool force, log_t *log);
error_stack_t *bp_blob_flush_list(bp_blob_t *blob, log_t *log);
error_stack_t *bp_blob_update_header(bp_blob_t *blob, bool defer, bool force, log_t *log);
error_stack_t *bp_blob_save(bp_blob_t *blob, log_t *log);
// Marks the object deleted whatever the sub-tree answers.
error_stack_t *bp_blob_delete(bp_blob_t *blob, log_t *log);
// The same, but only the tag goes: the data lists stay for the record
// another tag names with them (see bp_blob_store_delete_key).
error_stack_t *bp_blob_delete_key(bp_blob_t *blob, log_t *log);

// ---- Reference counts (only with setting 8 at 1; counts at or above
// setting 59 are tenured).
void bp_blob_set_reference_counts(bp_blob_t *blob, log_t *log, uint32_t blob_count, uint32_t blocklet_count);
void bp_blob_add_reference_counts(bp_blob_t *blob, log_t *log, uint32_t blob_add, uint32_t blocklet_add);
void bp_blob_subtract_reference_counts(bp_blob_t *blob, uint32_t blob_drop, uint32_t blocklet_drop);

// ---- Flags, statistics and tags.
void bp_blob_set_flag(bp_blob_t *blob, log_t *log, uint32_t bit, bool on);
void bp_blob_set_cluster_counts(bp_blob_t *blob, log_t *log, uint32_t unique, uint32_t lowest, uint32_t highest);
void bp_blob_set_tag(bp_blob_t *blob, const uint8_t *bytes);
void bp_blob_set_sequence_number(bp_blob_t *blob, bp_states_t *states);
// Error 7 on a store whose BLOB tags are not sequence tags.
error_stack_t *bp_blob_generate_sequence_tag(bp_blob_t *blob, uint8_t *tag);

// Getters that assert on a deleted object.
uint64_t bp_blob_get_length(const bp_blob_t *blob);
uint64_t bp_blob_get_blocklet_count(const bp_blob_t *blob);
uint64_t bp_blob_get_meta_data_count(const bp_blob_t *blob);
uint64_t bp_blob_get_length_difference(const bp_blob_t *blob);
uint32_t bp_blob_get_reference_count(const bp_blob_t *blob);
uint32_t bp_blob_get_blocklet_reference_count(const bp_blob_t *blob);
uint32_t bp_blob_get_record_number(const bp_blob_t *blob);
// True when any flag of the mask (one flag or several) is set.
bool bp_blob_has_flag(const bp_blob_t *blob, uint32_t mask);
// Getters that answer regardless.
const bp_blob_header_t *bp_blob_get_header(const bp_blob_t *blob);
const uint8_t *bp_blob_get_tag(const bp_blob_t *blob);
uint64_t bp_blob_get_tag_prefix(const bp_blob_t *blob);
uint64_t bp_blob_get_tag_width(const bp_blob_t *blob);
uint32_t bp_blob_get_flags(const bp_blob_t *blob);
uint32_t bp_blob_get_unique_cluster_count(const bp_blob_t *blob);
uint32_t bp_blob_get_lowest_cluster(const bp_blob_t *blob);
uint32_t bp_blob_get_highest_cluster(const bp_blob_t *blob);
uint64_t bp_blob_get_sequence_number(const bp_blob_t *blob);
uint64_t bp_blob_get_nonlinear_count(const bp_blob_t *blob);
uint64_t bp_blob_get_list_hash_width(const bp_blob_t *blob);

// ---- Blocklet access. List index: append order; blocklet number: BLOB
// offset order (the same unless the BLOB has flag 256).
error_stack_t *bp_blob_load_chunk(bp_blob_t *blob, uint64_t index, log_t *log);
// The next blocklet added first writes the in-memory chunk out.
bool bp_blob_chunk_full(const bp_blob_t *blob);
error_stack_t *bp_blob_get_entry(bp_blob_t *blob, uint64_t index, log_t *log, bp_blob_blocklet_t *entry);
error_stack_t *bp_blob_map_blocklet(bp_blob_t *blob, log_t *log, uint64_t number, uint64_t *index);
error_stack_t *bp_blob_map_blocklet_checked(bp_blob_t *blob, log_t *log, uint64_t number, uint64_t *index);
error_stack_t *bp_blob_get_blocklet(bp_blob_t *blob, uint64_t number, log_t *log, bp_blob_blocklet_t *entry);
// index at most the blocklet count (then the BLOB's length).
error_stack_t *bp_blob_get_blocklet_offset(bp_blob_t *blob, uint64_t index, log_t *log, uint64_t *offset);
error_stack_t *bp_blob_get_entry_length(bp_blob_t *blob, uint64_t index, log_t *log, uint64_t *length);
error_stack_t *bp_blob_get_blocklet_length(bp_blob_t *blob, uint64_t number, log_t *log, uint64_t *length);
// offset at most the length; the length itself is blocklet count, 0.
error_stack_t *bp_blob_locate_offset(bp_blob_t *blob, uint64_t offset, log_t *log, uint64_t *number,
                                     uint64_t *within);
// Flag 128 only; requests for one offset are numbered 1, 2, ...; *more
// asks for the next request at the same offset.
error_stack_t *bp_blob_find_blocklet_at_offset(bp_blob_t *blob, uint64_t offset, uint64_t request, log_t *log,
                                               bool *more, bp_blob_blocklet_t *entry);
error_stack_t *bp_blob_read_blocklets(bp_blob_t *blob, uint64_t first, uint64_t n, log_t *log,
                                      bp_blob_blocklet_list_t *list);
error_stack_t *bp_blob_add_blocklet(bp_blob_t *blob, uint64_t offset, uint32_t cluster, uint32_t pattern,
                                    const uint8_t *hash, uint64_t hash_width, uint32_t data_length,
                                    uint32_t covered_length, uint32_t flags, log_t *log);
error_stack_t *bp_blob_append_list(bp_blob_t *blob, const bp_blob_blocklet_list_t *list, log_t *log);
error_stack_t *bp_blob_append_range(bp_blob_t *blob, bp_blob_t *source, uint64_t first, uint64_t n, log_t *log);
bool bp_blob_map_lookup(bp_blob_t *blob, uint64_t offset, uint64_t *hole_start, uint64_t *hole_length);
bool bp_blob_offset_is_mapped(bp_blob_t *blob, uint64_t offset);
bool bp_blob_map_range_free(bp_blob_t *blob, uint64_t offset, uint64_t length);
error_stack_t *bp_blob_find_meta_data_run(bp_blob_t *blob, uint64_t number, log_t *log, uint64_t *first,
                                          uint64_t *count);
error_stack_t *bp_blob_same_content(bp_blob_t *a, bp_blob_t *b, log_t *log, bool *same);
// Stops adding to clusters at 0x40000 numbers.
error_stack_t *bp_blob_cluster_statistics(bp_blob_t *blob, log_t *log, uint32_t *lowest, uint32_t *highest,
                                          std::unordered_set<uint32_t> *clusters);
error_stack_t *bp_blob_count_flag_2(bp_blob_t *blob, log_t *log, uint64_t *count);
bp_blob_blocklet_t *bp_blob_new_blocklet(const bp_blob_t *blob);
bp_blob_blocklet_list_t *bp_blob_new_blocklet_list(const bp_blob_t *blob);

// For the access file: the chunk has no unwritten entries left.
void bp_blob_reset_chunk(bp_blob_t *blob);
// After a write of a stored BLOB.
void bp_blob_note_write(bp_blob_t *blob);
