// The BLOB object: life, locking with generations, writes, save, delete,
// reference counts and flags (see bp_blob.h).
#include "vuridodid/lib/engine/blob/bp_blob.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/block.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/parse/bp_blob_map.h"

namespace {

// Negative settings read as zero, so -1 does not turn into a huge unsigned number in the sizes and
// thresholds computed from it.
uint64_t setting(const bp_settings_t *settings, uint32_t id) {
  int64_t v = bp_settings_get(settings, id);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// Guards the calls that make no sense after delete_blob has set the deleted flag. Functions that
// call bp_blob_check alone still work on a deleted BLOB.
void live(const bp_blob_t *b) {
  bp_blob_check(b);
  RS_ASSERT(!b->deleted, "BLOB is deleted.");
}

// Only the value 1 turns counting on. With any other value, the three reference count functions
// return without touching the header.
bool counting(const bp_blob_t *b) { return setting(b->settings, BP_SETTING_REFERENCE_COUNTING) == 1; }

uint32_t tenure(const bp_blob_t *b) {
  return static_cast<uint32_t>(setting(b->settings, BP_SETTING_BLOB_TENURE_THRESHOLD));
}

// Both marks are needed: header_changed makes bp_blob_write_header do its work, and unsaved makes
// bp_blob_unlock assert until the change has been written.
void changed(bp_blob_t *b) {
  b->header_changed = 1;
  b->unsaved = 1;
}

// Called with 1 when a BLOB is first stored and with -1 when a stored one is deleted. The full
// hash flag is read at each call, so the second counter balances only if the flag is the same both
// times.
void blobs_stat(bp_blob_t *b, log_t *log, int64_t delta) {
  bp_statistics_add(b->statistics, log, BP_STAT_DATA_BLOBS, delta);
  if (bp_blob_header_has_flag(b->header, BP_BLOB_FLAG_FULL_HASH))
    bp_statistics_add(b->statistics, log, BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, delta);
}

// After a lock is granted: reload when another object wrote since we looked.
error_stack_t *refresh_after_lock(bp_blob_t *b, log_t *log) {
  // An equal generation means that no noted write has happened since this object last looked, so
  // the header in memory is current and the read can be spared.
  if (bp_blob_space_get_generation(b->tag_record) == b->seen_generation) return nullptr;
  return bp_blob_reload(b, log);
}

// The lock is given back under held_tag, the tag it was taken with, since header->tag may already
// hold a new one set by bp_blob_set_tag. The type is cleared last because the unlock call needs
// it.
void release_lock(bp_blob_t *b) {
  bp_blob_space_unlock(b->space, b->tag_record, b->held_tag.data(), b->lock_type);
  b->lock_type = BP_BLOB_LOCK_UNLOCKED;
}

}  // namespace

// The two magic numbers are set in bp_blob_init and overwritten in bp_blob_destroy, so a stale or
// foreign pointer is likely to assert here before its fields are used.
void bp_blob_check(const bp_blob_t *b) {
  RS_ASSERT(b != nullptr, "BLOB is NULL.");
  RS_ASSERT(b->magic1 == BP_BLOB_MAGIC1, "BLOB mag1.");
  RS_ASSERT(b->magic2 == BP_BLOB_MAGIC2, "BLOB mag2.");
}

// Moves the window past the entries it held and empties it. With chunk_first 100 and 28 entries,
// the next chunk starts at 128. The count must be added before it is set to zero.
void bp_blob_reset_chunk(bp_blob_t *b) {
  b->chunk_first += bp_blob_blocklet_list_count(b->chunk);
  bp_blob_blocklet_list_set_count(b->chunk, 0);
  b->list_changed = 0;
}

// Advancing the generation makes other objects on the same tag record reload at their next lock.
// Remembering the new value here spares this object from reloading its own write. A BLOB that was
// never stored has no record to advance.
void bp_blob_note_write(bp_blob_t *b) {
  if (b->stored && b->tag_record != nullptr) b->seen_generation = bp_blob_space_advance_generation(b->tag_record);
}

// ---- Life.

bp_blob_t *bp_blob_init(bp_settings_t *settings, bp_statistics_t *statistics, bp_blob_space_t *space,
                        bp_blob_bplus_tree_t *sub_tree, bp_blob_header_t *header, bp_blob_store_t *store) {
  // The new object takes over the header and the store: bp_blob_destroy destroys the one and
  // closes the other. Settings, statistics, space and tree are only borrowed and must outlive it.
  auto *b = new bp_blob_t();
  b->magic1 = BP_BLOB_MAGIC1;
  b->magic2 = BP_BLOB_MAGIC2;
  b->settings = settings;
  b->statistics = statistics;
  b->header = header;
  b->space = space;
  b->sub_tree = sub_tree;
  b->store = store;
  b->tag_width = bp_settings_get_tag_width(settings);
  // Later code compares and copies header->tag using b->tag_width, so a header of another width
  // would lead to reads of the wrong length.
  RS_ASSERT(header->tag_width == b->tag_width, "BLOB tag width mismatch.");
  uint64_t width = bp_blob_header_list_hash_width(header, settings);
  // The capacity follows from the hash width and the configured buffer size, and is reserved at
  // once for the chunk list.
  b->chunk_capacity = bp_blob_blocklet_capacity_for(width, 0, setting(settings, BP_SETTING_BLOCKLET_BUFFER_SIZE));
  b->chunk = bp_blob_blocklet_list_create(width, bp_blob_header_has_flag(header, BP_BLOB_FLAG_SUPPORT_NON_LINEAR));
  bp_blob_blocklet_list_reserve(b->chunk, b->chunk_capacity);
  b->held_tag.assign(header->tag, header->tag + header->tag_width);
  b->tag_record = nullptr;
  b->lock_type = BP_BLOB_LOCK_UNLOCKED;
  b->map = bp_blob_map_create();
  return b;
}

// Makes a BLOB that exists in memory only: it has no store, tag record or lock until
// bp_blob_write_header files it for the first time.
bp_blob_t *bp_blob_new(bp_settings_t *settings, bp_statistics_t *statistics, log_t *log, bp_blob_space_t *space,
                       bp_blob_bplus_tree_t *sub_tree, uint64_t entry_hash_width, bool support_non_linear) {
  bp_blob_header_t *h = bp_blob_header_create(settings);
  // A width above 8 asks for full hashes, 1 to 8 does not, and 0 leaves the choice to the setting.
  // So 32 sets the flag, 8 leaves it off, and 0 sets it only when the setting is 1.
  if (entry_hash_width > 8 ||
      (entry_hash_width == 0 && setting(settings, BP_SETTING_BLOB_STORES_FULL_HASH) == 1))
    bp_blob_header_set_flag(log, h, BP_BLOB_FLAG_FULL_HASH, true);
  // This flag must be set before bp_blob_init, which reads it from the header when it creates the
  // chunk list.
  if (support_non_linear) bp_blob_header_set_flag(log, h, BP_BLOB_FLAG_SUPPORT_NON_LINEAR, true);
  bp_blob_t *b = bp_blob_init(settings, statistics, space, sub_tree, h, nullptr);
  // While this flag is set, bp_blob_save accepts holes and bp_blob_flush_list files the BLOB under
  // the zero tag.
  bp_blob_header_set_flag(log, b->header, BP_BLOB_FLAG_PARTIAL, true);
  b->held_tag.assign(b->tag_width, 0);
  return b;
}

// Opens a stored BLOB. The given header serves only to find it by tag and record number; it is
// duplicated, and the copy is replaced by the one bp_blob_reload reads. On failure *out stays
// null.
error_stack_t *bp_blob_create(bp_settings_t *settings, bp_statistics_t *statistics, bp_blob_space_t *space,
                              uint32_t lock_type, bp_blob_bplus_tree_t *sub_tree, const bp_blob_header_t *header,
                              log_t *log, bp_blob_t **out) {
  RS_ASSERT(space != nullptr, "NULL BLOB space object.");
  RS_ASSERT(sub_tree != nullptr, "NULL BLOB B+ tree object.");
  RS_ASSERT(header != nullptr, "NULL BLOB BLOB header.");
  RS_ASSERT(out != nullptr, "NULL pp_blob.");
  RS_ASSERT(lock_type <= BP_BLOB_LOCK_DELETE, "Unknown BLOB lock type %d.", static_cast<int>(lock_type));
  *out = nullptr;
  bp_blob_record_t *record = nullptr;
  error_stack_t *es = bp_blob_space_reference_tag(space, header->tag, &record);
  if (es != nullptr) return es;
  // The lock comes before the reload so that the header is read while the lock is already held.
  if (lock_type != BP_BLOB_LOCK_UNLOCKED) bp_blob_space_lock(space, record, header->tag, lock_type);
  bp_blob_t *b = bp_blob_init(settings, statistics, space, sub_tree, bp_blob_header_duplicate(header), nullptr);
  // bp_blob_reload asserts on stored and uses tag_record, so these fields are filled in first.
  b->stored = 1;
  b->tag_record = record;
  b->lock_type = lock_type;
  es = bp_blob_reload(b, log);
  if (es != nullptr) {
    // Record and lock type are already in the object, so destroying it also gives back the lock
    // and the tag reference taken above.
    bp_blob_destroy(b);
    return es;
  }
  *out = b;
  return nullptr;
}

// Writes nothing: changes that were not saved before this call are dropped.
void bp_blob_destroy(bp_blob_t *b) {
  bp_blob_check(b);
  RS_ASSERT(b->header != nullptr, "NULL BLOB header object.");
  // The first magic dies before any member is freed and the second after all of them, so a call
  // that arrives during or after the teardown fails bp_blob_check.
  b->magic1 = BP_BLOB_MAGIC1_DEAD;
  bp_blob_map_destroy(b->map);
  if (b->tag_record != nullptr) {
    // The lock goes before the reference, since unlocking still needs the tag record that the
    // reference keeps.
    if (b->lock_type != BP_BLOB_LOCK_UNLOCKED)
      bp_blob_space_unlock(b->space, b->tag_record, b->held_tag.data(), b->lock_type);
    bp_blob_space_release_tag(b->space, b->tag_record, b->held_tag.data());
  }
  bp_blob_header_destroy(b->header);
  if (b->store != nullptr) bp_blob_store_close(b->store);
  bp_blob_blocklet_list_destroy(b->chunk);
  b->magic2 = BP_BLOB_MAGIC2_DEAD;
  delete b;
}

// ---- Locking.

namespace {

// An object holds one lock at a time; changing its type goes through bp_blob_change_lock. The lock
// lives on the tag record, which a new BLOB gets only with its first write.
void lock_checks(const bp_blob_t *b, uint32_t type) {
  bp_blob_check(b);
  RS_ASSERT(b->lock_type == BP_BLOB_LOCK_UNLOCKED, "BLOB is already locked for %s.",
            bp_blob_lock_type_name(b->lock_type));
  RS_ASSERT(type != BP_BLOB_LOCK_UNLOCKED, "lock_type indicate to unlock the BLOB, use unlock function.");
  RS_ASSERT(type <= BP_BLOB_LOCK_DELETE, "Unknown BLOB lock type %d.", static_cast<int>(type));
  RS_ASSERT(b->tag_record != nullptr, "Locking a BLOB that is not written to disk yet.");
}

}  // namespace

// Takes the lock, then rereads the BLOB if its generation has moved. An error means that the lock
// is not held, because a failed reload gives it back.
error_stack_t *bp_blob_lock(bp_blob_t *b, log_t *log, uint32_t type) {
  lock_checks(b, type);
  bp_blob_space_lock(b->space, b->tag_record, b->held_tag.data(), type);
  b->lock_type = type;
  error_stack_t *es = refresh_after_lock(b, log);
  if (es != nullptr) release_lock(b);
  return es;
}

// A null result has two meanings, told apart by *locked: false says the lock was not granted,
// which is no error, and true says it is held and the header is current.
error_stack_t *bp_blob_try_lock(bp_blob_t *b, log_t *log, uint32_t type, bool *locked) {
  RS_ASSERT(locked != nullptr, "NULL p_is_locked.");
  *locked = false;
  lock_checks(b, type);
  RS_ASSERT(b->stored, "Locking a BLOB that is not written to disk yet.");
  if (!bp_blob_space_try_lock(b->space, b->tag_record, b->held_tag.data(), type)) return nullptr;
  b->lock_type = type;
  error_stack_t *es = refresh_after_lock(b, log);
  if (es != nullptr) {
    release_lock(b);
    return es;
  }
  *locked = true;
  return nullptr;
}

error_stack_t *bp_blob_change_lock(bp_blob_t *b, log_t *log, uint32_t old_type, uint32_t new_type) {
  bp_blob_check(b);
  RS_ASSERT(b->lock_type == old_type, "Lock type mismatch, expected \"%s\", got \"%s\".",
            bp_blob_lock_type_name(old_type), bp_blob_lock_type_name(b->lock_type));
  RS_ASSERT(old_type != BP_BLOB_LOCK_UNLOCKED, "old_lock_type indicates BLOB is not locked.");
  RS_ASSERT(new_type != BP_BLOB_LOCK_UNLOCKED, "new_lock_type indicates to unlock the BLOB.");
  RS_ASSERT(new_type <= BP_BLOB_LOCK_DELETE, "Unknown BLOB lock type %d.", static_cast<int>(new_type));
  // The old lock is given up before the new one is asked for. Another writer can get in between,
  // so the generation is compared again afterwards and nothing read under the old lock may be
  // assumed to hold.
  release_lock(b);
  bp_blob_space_lock(b->space, b->tag_record, b->held_tag.data(), new_type);
  b->lock_type = new_type;
  return refresh_after_lock(b, log);
}

// Pending changes must be saved first, even when no lock is held. Unlocking an unlocked BLOB does
// nothing. A deleted BLOB can still be unlocked, as delete_blob clears unsaved.
void bp_blob_unlock(bp_blob_t *b) {
  bp_blob_check(b);
  RS_ASSERT(!b->unsaved, "Unlocking a BLOB with modification not being saved.");
  if (b->lock_type == BP_BLOB_LOCK_UNLOCKED) return;
  b->seen_generation = bp_blob_space_get_generation(b->tag_record);
  release_lock(b);
}

// Rereads in every case, whereas the lock functions do so only when the generation has moved.
error_stack_t *bp_blob_refresh(bp_blob_t *b, log_t *log) { return bp_blob_reload(b, log); }

// Replaces header and store with what the tree holds now. The old pair is kept until the new store
// is open, so a failed reload leaves both as they were. Pointers from bp_blob_get_header and
// bp_blob_get_tag do not survive a successful one.
error_stack_t *bp_blob_reload(bp_blob_t *b, log_t *log) {
  bp_blob_check(b);
  RS_ASSERT(b->header != nullptr, "NULL BLOB header object.");
  RS_ASSERT(b->stored, "Attempt to reload a BLOB that doesn't exist on disk.");
  // The generation is taken before the read: a write that lands between
  // the two, unlocked, then shows as a newer generation at the next lock
  // (taken after, a stale header would pass as current and its save would
  // lose the other writer's change).
  const uint32_t generation = bp_blob_space_get_generation(b->tag_record);
  bp_blob_bplus_tree_iterator_t *it = nullptr;
  error_stack_t *es =
      bp_blob_bplus_tree_iterator_create(b->sub_tree, BP_BLOB_ITERATE_KEY, false, b->header->tag, log, &it);
  if (es != nullptr) return es;
  // Several elements can share a tag, so the tag alone does not identify a BLOB. The loop walks
  // the matches until the record number agrees.
  const uint32_t wanted = bp_blob_header_get_record_number(b->header);
  bp_blob_store_t *fresh = nullptr;
  while (es == nullptr && !bp_blob_bplus_tree_iterator_at_end(it)) {
    if (bp_blob_bplus_tree_iterator_get_record_number(it) == wanted) {
      es = bp_blob_bplus_tree_iterator_open(it, log, &fresh);
      break;
    }
    es = bp_blob_bplus_tree_iterator_next(it, log);
  }
  bp_blob_bplus_tree_iterator_destroy(it);
  if (es != nullptr) return es;
  // The walk ended without an error and without a match. This is what other objects get at their
  // next lock after the BLOB was deleted.
  if (fresh == nullptr) return es_new(5, "BLOB has been deleted.");
  if (b->store != nullptr) bp_blob_store_close(b->store);
  bp_blob_header_destroy(b->header);
  b->store = fresh;
  b->header = bp_blob_store_get_header(fresh);
  b->header_changed = 0;
  // Entries not yet written exist only in the chunk, so a changed list is kept along with its
  // position.
  if (!b->list_changed) {
    // Another writer may have changed the list: the next access reads it again.
    bp_blob_blocklet_list_set_count(b->chunk, 0);
    b->chunk_first = 0;
    bp_blob_map_clear(b->map);
  }
  b->seen_generation = generation;
  return nullptr;
}

// ---- Writing.

error_stack_t *bp_blob_write_header(bp_blob_t *b, bool defer, bool force, log_t *log) {
  live(b);
  // Only a stored BLOB can skip the write. One that was never stored goes on in any case, because
  // it has to be created.
  if (b->stored && !b->header_changed && !force) return nullptr;
  // held_tag is the tag the element is filed under. If the header still has it, the header is
  // updated in place; if bp_blob_set_tag changed it, the element has to be filed anew.
  bool same_tag = memcmp(b->header->tag, b->held_tag.data(), b->tag_width) == 0;
  if (b->stored && same_tag) {
    RS_ASSERT(b->store != nullptr, "Stored BLOB without a store record.");
    error_stack_t *es = bp_blob_store_update_header(b->store, b->header, defer, log);
    if (es != nullptr) return es;
    // A deferred update still counts as unsaved, so bp_blob_unlock asserts after it.
    b->unsaved = defer ? 1 : 0;
    b->header_changed = 0;
    return nullptr;
  }
  bp_blob_record_t *record = nullptr;
  if (b->stored) {
    RS_ASSERT(b->store != nullptr, "Stored BLOB without a store record.");
    b->unsaved = 0;
    // The new tag is referenced before the stored header is replaced, so when either step fails
    // the old record, reference and lock are still in place.
    error_stack_t *es = bp_blob_space_reference_tag(b->space, b->header->tag, &record);
    if (es != nullptr) return es;
    es = bp_blob_store_replace_header(b->store, b->header, log);
    if (es != nullptr) {
      bp_blob_space_release_tag(b->space, record, b->header->tag);
      return es;
    }
    // The lock, if any, moves to the new tag with the reference.
    if (b->lock_type != BP_BLOB_LOCK_UNLOCKED)
      bp_blob_space_move_lock(b->space, b->tag_record, b->held_tag.data(), record, b->header->tag, b->lock_type);
    // The old reference goes last, after the lock has left its record, and under the old tag,
    // which held_tag keeps until the end of this function.
    bp_blob_space_release_tag(b->space, b->tag_record, b->held_tag.data());
  } else {
    RS_ASSERT(b->store == nullptr, "Attempt to recreate BLOB store.");
    RS_ASSERT(b->tag_record == nullptr, "BLOB tag has a record, but not written to disk yet.");
    b->unsaved = 0;
    error_stack_t *es = bp_blob_space_reference_tag(b->space, b->header->tag, &record);
    if (es != nullptr) return es;
    // Entries already in the chunk are stored together with the header; an empty chunk is passed
    // as null.
    const bp_blob_blocklet_list_t *first = bp_blob_blocklet_list_count(b->chunk) > 0 ? b->chunk : nullptr;
    es = bp_blob_bplus_tree_store(b->sub_tree, b->header, first, log, &b->store);
    if (es != nullptr) {
      bp_blob_space_release_tag(b->space, record, b->header->tag);
      return es;
    }
    // The chunk went out with the new element. Clearing list_changed here tells bp_blob_flush_list
    // that it has nothing left to write.
    bp_blob_reset_chunk(b);
    // Counted on the first store only; moving a stored BLOB to another tag leaves the number of
    // BLOBs as it is.
    blobs_stat(b, log, 1);
  }
  // The record number follows the stored element.
  bp_blob_header_set_record_number(b->header, b->store->header->record_number);
  // From here on, locks and references are released under the new tag.
  b->held_tag.assign(b->header->tag, b->header->tag + b->tag_width);
  b->tag_record = record;
  // The generation seen so far belonged to the old record, or to none, and cannot be compared with
  // that of the new one.
  b->seen_generation = bp_blob_space_get_generation(record);
  b->stored = 1;
  b->header_changed = 0;
  return nullptr;
}

// Writes the chunk and moves the window on. A BLOB that was never stored is created first, as
// blocklets need a store to go to.
error_stack_t *bp_blob_flush_list(bp_blob_t *b, log_t *log) {
  live(b);
  if (!b->list_changed) return nullptr;
  if (!b->stored) {
    error_stack_t *es = nullptr;
    if (bp_blob_header_has_flag(b->header, BP_BLOB_FLAG_PARTIAL)) {
      // A Partial BLOB is filed under the zero tag until its real one is known.
      std::vector<uint8_t> real(b->header->tag, b->header->tag + b->tag_width);
      std::vector<uint8_t> zero(b->tag_width, 0);
      bp_blob_header_set_tag(b->header, zero.data());
      es = bp_blob_write_header(b, false, false, log);
      // The real tag is put back whether or not the write succeeded, so the caller never sees the
      // zero tag.
      bp_blob_header_set_tag(b->header, real.data());
      // The stored header carries the zero tag, so it differs from the one in memory. The mark
      // makes the next bp_blob_write_header file the BLOB under its real tag.
      if (es == nullptr) b->header_changed = 1;
    } else {
      es = bp_blob_write_header(b, false, false, log);
    }
    // The first store normally takes the chunk along and clears list_changed; writing it again
    // below would add nothing.
    if (es != nullptr || !b->list_changed) return es;
  }
  error_stack_t *es = bp_blob_store_write_blocklets(b->store, b->chunk_first, b->chunk, log);
  // On an error the chunk, its position and list_changed are left as they were, so the entries are
  // not lost from memory.
  if (es != nullptr) return es;
  bp_blob_reset_chunk(b);
  return nullptr;
}

error_stack_t *bp_blob_update_header(bp_blob_t *b, bool defer, bool force, log_t *log) {
  live(b);
  RS_ASSERT(b->stored, "Attempt to update header for BLOB which was never written.");
  // The list has to be written first, or the stored header could describe blocklets that are not
  // there yet.
  RS_ASSERT(!b->list_changed, "Attempt to update header for BLOB with modified blocklet list.");
  error_stack_t *es = bp_blob_write_header(b, defer, force, log);
  if (es == nullptr && !defer) es = bp_blob_bplus_tree_flush(b->sub_tree, log);
  if (es != nullptr) return es;
  // Other objects are told even if bp_blob_write_header found nothing to write.
  bp_blob_note_write(b);
  return nullptr;
}

error_stack_t *bp_blob_save(bp_blob_t *b, log_t *log) {
  live(b);
  b->unsaved = 0;
  if (b->stored && !b->header_changed && !b->list_changed) return nullptr;
  // A finished BLOB must have no gaps in its map. Partial and Cancelled ones may, so they skip the
  // test.
  if (!bp_blob_header_has_flag(b->header, BP_BLOB_FLAG_PARTIAL) &&
      !bp_blob_header_has_flag(b->header, BP_BLOB_FLAG_CANCELLED)) {
    uint64_t start = 0, length = 0;
    RS_ASSERT(!bp_blob_map_next_hole(b->map, 0, &start, &length), "BLOB has holes.");
  }
  // Blocklets go before the header, since flushing can create the BLOB and mark its header as
  // changed again. The generation advances only after the tree flush, so an object that sees the
  // new number finds the data written.
  error_stack_t *es = bp_blob_flush_list(b, log);
  if (es == nullptr) es = bp_blob_write_header(b, false, false, log);
  if (es == nullptr) es = bp_blob_bplus_tree_flush(b->sub_tree, log);
  if (es != nullptr) return es;
  bp_blob_note_write(b);
  return nullptr;
}

namespace {

error_stack_t *delete_blob(bp_blob_t *b, log_t *log, bool key_only) {
  live(b);
  // The flag says that bp_blob_set_cluster_counts added this BLOB to the fragmentation figures, so
  // only then is its share taken out.
  if (bp_blob_header_has_flag(b->header, BP_BLOB_FLAG_NEW_STATS))
    bp_statistics_remove_fragmentation(b->statistics, log, bp_blob_header_get_length(b->header),
                                       bp_blob_header_get_unique_clusters(b->header));
  error_stack_t *es = nullptr;
  if (b->store != nullptr) {
    bool deleted = false;
    es = key_only ? bp_blob_store_delete_key(b->store, log, &deleted) : bp_blob_store_delete(b->store, log, &deleted);
    // Cleared whatever the result, so that bp_blob_destroy does not close the store again.
    b->store = nullptr;
    if (es == nullptr) es = bp_blob_bplus_tree_flush(b->sub_tree, log);
  }
  // Makes other objects on this record reload at their next lock and find out that the BLOB is
  // gone.
  bp_blob_note_write(b);
  if (es == nullptr && b->stored) blobs_stat(b, log, -1);
  // Set even after an error: the object cannot be used for further work, only unlocked, destroyed
  // or asked for what its header still holds.
  b->deleted = 1;
  b->unsaved = 0;
  return es;
}

}  // namespace

error_stack_t *bp_blob_delete(bp_blob_t *b, log_t *log) { return delete_blob(b, log, false); }

error_stack_t *bp_blob_delete_key(bp_blob_t *b, log_t *log) { return delete_blob(b, log, true); }

// ---- Reference counts.

void bp_blob_set_reference_counts(bp_blob_t *b, log_t *log, uint32_t blob_count, uint32_t blocklet_count) {
  live(b);
  if (!counting(b)) return;
  const uint32_t t = tenure(b), old = bp_blob_header_get_blob_references(b->header);
  // The statistic moves only when the BLOB count crosses the threshold. With a threshold of 100,
  // 99 to 100 adds one, 100 to 99 takes one off, and 100 to 150 changes nothing.
  if (old < t && blob_count >= t) bp_statistics_add(b->statistics, log, BP_STAT_TENURE_BLOBS, 1);
  if (old >= t && blob_count < t) bp_statistics_add(b->statistics, log, BP_STAT_TENURE_BLOBS, -1);
  // Equal counts leave the header unmarked and so avoid a needless write. Unlike the add and
  // subtract functions, this one can lower a count that has reached the threshold.
  if (old != blob_count || bp_blob_header_get_blocklet_references(b->header) != blocklet_count) {
    bp_blob_header_set_reference_counts(b->header, blob_count, blocklet_count);
    changed(b);
  }
}

void bp_blob_add_reference_counts(bp_blob_t *b, log_t *log, uint32_t blob_add, uint32_t blocklet_add) {
  live(b);
  if (!counting(b)) return;
  const uint32_t t = tenure(b);
  // Adds in 64 bits and stops at the threshold. With a threshold of 1000, 998 plus 5 gives 1000.
  // In 32 bits, 4294967290 plus 10 would wrap to 4 and look like a small count.
  auto sum = [t](uint32_t old, uint32_t add) -> uint32_t {
    uint64_t s = static_cast<uint64_t>(old) + add;
    return s >= t ? t : static_cast<uint32_t>(s);
  };
  const uint32_t old_blobs = bp_blob_header_get_blob_references(b->header);
  const uint32_t old_blocklets = bp_blob_header_get_blocklet_references(b->header);
  // A tenured count stays where it is.
  const uint32_t blobs = old_blobs >= t ? old_blobs : sum(old_blobs, blob_add);
  // The two counts reach the threshold independently; only the BLOB count feeds the statistic.
  const uint32_t blocklets = old_blocklets >= t ? old_blocklets : sum(old_blocklets, blocklet_add);
  if (old_blobs < t && blobs >= t) bp_statistics_add(b->statistics, log, BP_STAT_TENURE_BLOBS, 1);
  if (blobs != old_blobs || blocklets != old_blocklets) {
    bp_blob_header_set_reference_counts(b->header, blobs, blocklets);
    changed(b);
  }
}

void bp_blob_subtract_reference_counts(bp_blob_t *b, uint32_t blob_drop, uint32_t blocklet_drop) {
  live(b);
  if (!counting(b)) return;
  const uint32_t t = tenure(b);
  const uint32_t blobs = bp_blob_header_get_blob_references(b->header);
  const uint32_t blocklets = bp_blob_header_get_blocklet_references(b->header);
  // Both drops are tested before the unsigned subtractions, which would otherwise wrap to very
  // large counts.
  RS_ASSERT(blob_drop <= blobs, "Attempting to set BLOB reference count to less than zero [1].");
  RS_ASSERT(blocklet_drop <= blocklets, "Attempting to set BLOB reference count to less than zero [2].");
  // A count at the threshold no longer goes down: with a threshold of 1000, 999 minus 1 gives 998,
  // but 1000 minus 1 stays 1000. The BLOB count therefore cannot cross downwards here, and no
  // statistic has to change.
  const uint32_t new_blobs = blobs >= t ? blobs : blobs - blob_drop;
  const uint32_t new_blocklets = blocklets >= t ? blocklets : blocklets - blocklet_drop;
  if (new_blobs != blobs || new_blocklets != blocklets) {
    bp_blob_header_set_reference_counts(b->header, new_blobs, new_blocklets);
    changed(b);
  }
}

// ---- Flags, statistics and tags.

void bp_blob_set_flag(bp_blob_t *b, log_t *log, uint32_t bit, bool on) {
  live(b);
  // Setting a flag to the value it already has must not mark the header as changed, or it would
  // cause a write for nothing.
  if (bp_blob_header_has_flag(b->header, bit) == on) return;
  bp_blob_header_set_flag(log, b->header, bit, on);
  changed(b);
}

void bp_blob_set_cluster_counts(bp_blob_t *b, log_t *log, uint32_t unique, uint32_t lowest, uint32_t highest) {
  live(b);
  if (bp_blob_header_get_unique_clusters(b->header) != unique ||
      bp_blob_header_get_lowest_cluster(b->header) != lowest ||
      bp_blob_header_get_highest_cluster(b->header) != highest) {
    bp_blob_header_set_cluster_statistics(b->header, unique, lowest, highest);
    changed(b);
  }
  // delete_blob takes this share out again, using the length and unique count it then finds in the
  // header, if the flag set below is there.
  bp_statistics_add_fragmentation(b->statistics, log, bp_blob_header_get_length(b->header), unique);
  bp_blob_header_set_flag(log, b->header, BP_BLOB_FLAG_NEW_STATS, true);
}

// Changes the header only. held_tag keeps the old tag, and that difference makes the next
// bp_blob_write_header move the stored element, the reference and any lock to the new one.
void bp_blob_set_tag(bp_blob_t *b, const uint8_t *bytes) {
  live(b);
  bp_blob_header_set_tag(b->header, bytes);
  changed(b);
}

void bp_blob_set_sequence_number(bp_blob_t *b, bp_states_t *states) {
  live(b);
  const int64_t n = static_cast<int64_t>(bp_states_next_blob_sequence_number(states));
  // The signed test rejects zero as well as numbers too large for 63 bits, which turn negative in
  // the cast.
  RS_ASSERT(n > 0, "Invalid BLOB sequence number detected.");
  bp_blob_header_set_sequence_number(b->header, static_cast<uint64_t>(n));
}

// Only fills the caller's buffer; the BLOB keeps its own tag until bp_blob_set_tag is called.
error_stack_t *bp_blob_generate_sequence_tag(bp_blob_t *b, uint8_t *tag) {
  bp_blob_check(b);
  return bp_blob_bplus_tree_next_sequence_tag(b->sub_tree, tag);
}

// ---- Getters.

uint64_t bp_blob_get_length(const bp_blob_t *b) {
  live(b);
  return bp_blob_header_get_length(b->header);
}
uint64_t bp_blob_get_blocklet_count(const bp_blob_t *b) {
  live(b);
  return bp_blob_header_get_blocklet_count(b->header);
}
uint64_t bp_blob_get_meta_data_count(const bp_blob_t *b) {
  live(b);
  return bp_blob_header_get_metadata_count(b->header);
}
uint64_t bp_blob_get_length_difference(const bp_blob_t *b) {
  live(b);
  return bp_blob_header_get_length_difference(b->header);
}
uint32_t bp_blob_get_reference_count(const bp_blob_t *b) {
  live(b);
  return bp_blob_header_get_blob_references(b->header);
}
uint32_t bp_blob_get_blocklet_reference_count(const bp_blob_t *b) {
  live(b);
  return bp_blob_header_get_blocklet_references(b->header);
}
uint32_t bp_blob_get_record_number(const bp_blob_t *b) {
  live(b);
  return bp_blob_header_get_record_number(b->header);
}
bool bp_blob_has_flag(const bp_blob_t *b, uint32_t mask) {
  live(b);
  // A mask of several flags asks for any of them, as a blocklet's does.
  RS_ASSERT(mask != 0 && (mask & BP_BLOB_FLAG_ALL) == mask, "Unknown BLOB flag.");
  return (bp_blob_header_get_flags(b->header) & mask) != 0;
}
// This getter and those below leave out the deleted test, so they can still be asked after
// delete_blob, which keeps the header. The pointer returned here belongs to the BLOB and ends with
// the next reload, which taking a lock can trigger.
const bp_blob_header_t *bp_blob_get_header(const bp_blob_t *b) {
  bp_blob_check(b);
  return b->header;
}
// Points into the current header, so it has the same short life. It can differ from the tag the
// BLOB is stored under while a tag change is unsaved.
const uint8_t *bp_blob_get_tag(const bp_blob_t *b) {
  bp_blob_check(b);
  return b->header->tag;
}
uint64_t bp_blob_get_tag_prefix(const bp_blob_t *b) {
  bp_blob_check(b);
  uint64_t v = 0;
  // Reads up to eight leading bytes with the first as the most significant. A two-byte tag of 0x12
  // 0x34 gives 0x1234; bytes after the eighth are ignored.
  for (uint64_t i = 0; i < 8 && i < b->tag_width; i++) v = v << 8 | b->header->tag[i];
  return v;
}
uint64_t bp_blob_get_tag_width(const bp_blob_t *b) {
  bp_blob_check(b);
  return b->tag_width;
}
uint32_t bp_blob_get_flags(const bp_blob_t *b) {
  bp_blob_check(b);
  return bp_blob_header_get_flags(b->header);
}
uint32_t bp_blob_get_unique_cluster_count(const bp_blob_t *b) {
  bp_blob_check(b);
  return bp_blob_header_get_unique_clusters(b->header);
}
uint32_t bp_blob_get_lowest_cluster(const bp_blob_t *b) {
  bp_blob_check(b);
  return bp_blob_header_get_lowest_cluster(b->header);
}
uint32_t bp_blob_get_highest_cluster(const bp_blob_t *b) {
  bp_blob_check(b);
  return bp_blob_header_get_highest_cluster(b->header);
}
uint64_t bp_blob_get_sequence_number(const bp_blob_t *b) {
  bp_blob_check(b);
  return bp_blob_header_get_sequence_number(b->header);
}
uint64_t bp_blob_get_nonlinear_count(const bp_blob_t *b) {
  bp_blob_check(b);
  return bp_blob_header_get_non_linear_count(b->header);
}
// Taken from the chunk list, whose width is fixed in bp_blob_init; a reload empties the list but
// does not create it anew.
uint64_t bp_blob_get_list_hash_width(const bp_blob_t *b) {
  bp_blob_check(b);
  return bp_blob_blocklet_list_get_hash_width(b->chunk);
}
