// bp_blob_space: the registry by tag through which the threads working on
// one stored BLOB coordinate: per referenced tag a record with a reference
// count, a reader/writer tag lock (Read shared, Write and Delete
// exclusive), the count of threads holding or waiting for the Delete lock,
// and a generation that every write of the BLOB advances.
//
// Callers may rely on: Delete is granted only when every BLOB object that
// references the tag waits to delete, and once the tag lock is free; all
// records are made at creation and recycled, and a tag referenced while
// every record is in use is error 10009, never an assertion; a record
// referenced anew starts at generation 0. Misuse (releasing an unreferenced
// tag, unlocking a lock not held, dropping the last reference while
// locked) is an assertion with a fixed text.
//
// REQUIRES: the space outlives its records' holders and is empty when
// destroyed. Any thread may call anything; the space mutex is held only for
// table and counter updates and the Delete wait, never while waiting for a
// Read or Write lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct error_stack_t;
struct log_t;
struct mutex_shared_t;
struct o_stream_t;

enum : uint32_t {
  BP_BLOB_SPACE_MAGIC1 = 0xFCC0D7AEu,
  BP_BLOB_SPACE_MAGIC2 = 0xA922DC40u,
  BP_BLOB_SPACE_MAGIC1_DEAD = 0x033F2851u,
  BP_BLOB_SPACE_MAGIC2_DEAD = 0x56DD23BFu,
  BP_BLOB_RECORD_MAGIC1 = 0xCE33B766u,
  BP_BLOB_RECORD_MAGIC2 = 0x80F03EEAu,
  BP_BLOB_RECORD_MAGIC1_DEAD = 0x31CC4899u,
  BP_BLOB_RECORD_MAGIC2_DEAD = 0x7F0FC115u,
  BP_BLOB_SPACE_MAX_TAG_WIDTH = 32,
};

enum bp_blob_lock_type : uint32_t {
  BP_BLOB_LOCK_UNLOCKED = 0,
  BP_BLOB_LOCK_READ = 1,
  BP_BLOB_LOCK_WRITE = 2,
  BP_BLOB_LOCK_DELETE = 3,
};

struct bp_blob_record_t {
  uint32_t magic1;
  uint32_t reference_count;  // under the space mutex
  std::condition_variable condition;  // on the space mutex, for delete waiters
  uint32_t delete_waiters;            // under the space mutex
  std::atomic<uint32_t> lock_count;
  std::atomic<uint32_t> generation;
  mutex_shared_t *tag_lock;  // "BLOB tag shared mutex"
  uint32_t magic2;
};

struct bp_blob_space_t {
  uint32_t magic1;
  std::mutex mutex;  // the space mutex
  uint64_t tag_width;
  std::unordered_map<std::string, bp_blob_record_t *> tags;
  std::vector<bp_blob_record_t *> free_records;
  std::vector<bp_blob_record_t *> all_records;
  uint64_t take_requests;
  uint64_t drop_requests;
  uint32_t magic2;
};

const char *bp_blob_lock_type_name(uint32_t type);
bool bp_blob_lock_type_is_locked(uint32_t type);

// Null when a lock cannot be made (what was made is freed).
bp_blob_space_t *bp_blob_space_create(uint64_t record_count, uint64_t tag_width, log_t *log);
void bp_blob_space_destroy(bp_blob_space_t *space);
void bp_blob_space_check(const bp_blob_space_t *space);
void bp_blob_record_check(const bp_blob_record_t *record);
// Error 10009 when every record is in use by other tags.
error_stack_t *bp_blob_space_reference_tag(bp_blob_space_t *space, const uint8_t *tag, bp_blob_record_t **out);
void bp_blob_space_release_tag(bp_blob_space_t *space, bp_blob_record_t *record, const uint8_t *tag);
bp_blob_record_t *bp_blob_space_find_tag(bp_blob_space_t *space, const uint8_t *tag);
void bp_blob_space_lock(bp_blob_space_t *space, bp_blob_record_t *record, const uint8_t *tag, uint32_t type);
bool bp_blob_space_try_lock(bp_blob_space_t *space, bp_blob_record_t *record, const uint8_t *tag, uint32_t type);
void bp_blob_space_unlock(bp_blob_space_t *space, bp_blob_record_t *record, const uint8_t *tag, uint32_t type);
void bp_blob_space_move_lock(bp_blob_space_t *space, bp_blob_record_t *old_record, const uint8_t *old_tag,
                             bp_blob_record_t *new_record, const uint8_t *new_tag, uint32_t type);
uint32_t bp_blob_space_get_generation(const bp_blob_record_t *record);
uint32_t bp_blob_space_advance_generation(bp_blob_record_t *record);
void bp_blob_space_dump(bp_blob_space_t *space, o_stream_t *out);
