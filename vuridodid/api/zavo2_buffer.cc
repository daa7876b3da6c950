// zavo2_buffer: buffer records, attach and detach, seek and the queries.
// A buffer owns its open file and its copies of the file name and the key;
// it borrows the caller's memory and tag.
#include "zavo2_buffer.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/huge_pool.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "zavo2_int.h"

namespace {

// Keeps records that say where a call's data lies: in memory, in a file, behind a tag or in shared
// memory. A record starts detached, takes one attachment at a time and returns to detached through
// release, which frees what that attachment owned. The bodies in the unnamed namespace do the
// work, and the public functions at the end run them inside the call frame. A file can be opened
// at once or on first use through zavo2_buffer_file. The file segment helpers let a failed
// transfer go back to where it began.
bool known_type(uint32_t type) {
  switch (type) {
    case ZAVO2_BUFFER_DETACHED:
    case ZAVO2_BUFFER_MEMORY:
    case ZAVO2_BUFFER_FILE:
    case ZAVO2_BUFFER_TAG:
    case ZAVO2_BUFFER_SHARED_MEMORY:
      return true;
    default:
      return false;
  }
}

// Frees nothing: it serves new, unset memory as well as used records, so whatever the record owns
// must be released first. It also drops the statistics pointer and the expected file time, which
// therefore do not survive a detach.
void reset(zavo2_buffer_t *b) {
  b->magic1 = ZAVO2_BUFFER_MAGIC1;
  b->type = ZAVO2_BUFFER_DETACHED;
  b->tag = nullptr;
  b->file_name = nullptr;
  b->file = nullptr;
  // The default that attach_file keeps when it is given a block size of 0.
  b->block_size = 512;
  b->direct_io = 0;
  b->offset = 0;
  b->address = nullptr;
  b->length = 0;
  b->shm_key = nullptr;
  b->shm_type = 1;
  b->vuridodid_file = 1;
  b->statistics = nullptr;
  b->expected_mtime = ZAVO2_NO_MTIME;
  b->file_flags = 0;
  b->magic2 = ZAVO2_BUFFER_MAGIC2;
}

// Frees by type: a file's handle and name, or the shared memory key. Memory and tags belong to the
// caller and are left alone. The record is reset even if closing the file fails, and the error is
// returned for the caller to convert.
error_stack_t *release(zavo2_buffer_t *b) {
  error_stack_t *es = nullptr;
  switch (b->type) {
    // Callers test for this first: detach refuses such a buffer and destroy skips the release.
    case ZAVO2_BUFFER_DETACHED:
      RS_FAIL("Buffer already detached.");
      return nullptr;
    case ZAVO2_BUFFER_FILE:
      // The file is null when its opening was deferred and no call has needed it yet.
      if (b->file != nullptr) es = bp_file_close(b->file, nullptr, b->vuridodid_file != 0);
      b->file = nullptr;
      rope_destroy(b->file_name);
      break;
    case ZAVO2_BUFFER_SHARED_MEMORY:
      rope_destroy(b->shm_key);
      break;
    default:
      break;
  }
  reset(b);
  return es;
}

// Returns 0 to go on, like the other checks, so a body can leave with any non-zero result.
uint32_t refuse_detached(const zavo2_buffer_t *b, const char *name, char **text) {
  if (b->type != ZAVO2_BUFFER_DETACHED) return 0;
  return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: Buffer is detached.", name);
}

// An attached buffer must be detached before it is attached again; otherwise the old file or key
// would be lost. The code is ZAVO2_E_IN_USE, so callers can tell this from a bad argument.
uint32_t refuse_attached(const zavo2_buffer_t *b, const char *name, char **text) {
  if (b->type == ZAVO2_BUFFER_DETACHED) return 0;
  return zavo2_fail(text, ZAVO2_E_IN_USE, "%s() failed: Buffer is still attached.", name);
}

// ---- bodies ----

uint32_t create(const char *name, uint64_t flags, zavo2_buffer_t **buffer, char **text) {
  // The allowed mask is 0, so any flag is refused; the parameter only keeps the calls uniform.
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, buffer, "p_zavo_buffer", text)) return rc;
  auto *b = static_cast<zavo2_buffer_t *>(mem_alloc(sizeof(zavo2_buffer_t)));
  reset(b);
  *buffer = b;
  return 0;
}

// Also takes an attached buffer, which is released first. The record is gone even when closing its
// file fails: the error is reported, but the call must not be repeated on the same pointer.
uint32_t destroy(const char *name, zavo2_buffer_t *b, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  error_stack_t *es = b->type == ZAVO2_BUFFER_DETACHED ? nullptr : release(b);
  // The dead marks replace the live ones that zavo2_check_buffer demands, so the record no longer
  // counts as a buffer.
  b->magic1 = ZAVO2_BUFFER_MAGIC1_DEAD;
  b->magic2 = ZAVO2_BUFFER_MAGIC2_DEAD;
  mem_free(b);
  return zavo2_result_from_error(es, name, text);
}

// A close error is returned, yet the buffer is detached all the same and can be attached again.
uint32_t detach(const char *name, zavo2_buffer_t *b, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  if (uint32_t rc = refuse_detached(b, name, text)) return rc;
  return zavo2_result_from_error(release(b), name, text);
}

// Only the address is stored, so the memory must stay valid until the buffer is detached or
// destroyed. A length of 0 is accepted; a null address is not, whatever the length.
uint32_t attach_memory(const char *name, zavo2_buffer_t *b, void *address, uint64_t length,
                       uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, address, "blk_addr", text)) return rc;
  if (uint32_t rc = refuse_attached(b, name, text)) return rc;
  b->type = ZAVO2_BUFFER_MEMORY;
  b->address = address;
  b->length = length;
  b->offset = 0;
  return 0;
}

uint32_t attach_tag(const char *name, zavo2_buffer_t *b, const zavo2_tag_t *tag, uint64_t flags,
                    char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, tag, "p_tag", text)) return rc;
  if (uint32_t rc = refuse_attached(b, name, text)) return rc;
  b->type = ZAVO2_BUFFER_TAG;
  // Borrowed: the tag must outlive the attachment, and later changes to it are seen through the
  // buffer.
  b->tag = tag;
  return 0;
}

// Stores a copy of the key with the type and length, but does not open the segment, so a wrong key
// is not noticed here.
uint32_t attach_shared_memory(const char *name, zavo2_buffer_t *b, const char *key,
                              uint32_t type, uint64_t length, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, key, "key", text)) return rc;
  if (uint32_t rc = refuse_attached(b, name, text)) return rc;
  if (type != ZAVO2_SHM_TYPE_1 && type != ZAVO2_SHM_TYPE_3)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: Invalid type specified.",
                      name);
  // The public constant is turned into the plain number 1 or 3 that the record keeps.
  b->shm_type = type == ZAVO2_SHM_TYPE_1 ? 1 : 3;
  b->shm_key = rope_create_str(key);
  b->type = ZAVO2_BUFFER_SHARED_MEMORY;
  b->length = length;
  b->offset = 0;
  return 0;
}

uint32_t attach_file(const char *name, zavo2_buffer_t *b, const char *file_name, uint32_t mode,
                     uint32_t block_size, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, ZAVO2_MASK_BUFFER_ATTACH_FILE, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, file_name, "file_name", text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  // Clears the time left by an earlier attach. zavo2_buffer_attach_file_mtime depends on this
  // order and sets its value after this function returns.
  b->expected_mtime = ZAVO2_NO_MTIME;
  if ((flags & ZAVO2_FLAG_DIRECT_IO) != 0) {
    // With direct I/O the block size is checked before anything is opened.
    error_stack_t *es = bp_check_block_transfer_size(block_size);
    if (es != nullptr) {
      es_add(es, "The block_size argument is not valid.");
      return zavo2_result_from_error(es, name, text);
    }
  }
  if ((flags & ZAVO2_FLAG_FAIL_IF_EXISTS) != 0) {
    // An error from file_exists is dropped and exists keeps its initial 0, in which case the
    // attach goes on and the open decides.
    int exists = 0;
    es_free(file_exists(file_name, &exists));
    if (exists)
      return zavo2_fail(text, ZAVO2_E_LOCATION_EXISTS,
                        "%1s() failed: A file called \"%1s\" as specified in the 'file_name' "
                        "argument already exists.",
                        name, file_name);
  }
  if (uint32_t rc = refuse_attached(b, name, text)) return rc;
  error_stack_t *es = nullptr;
  uint32_t file_flags = 0;
  // Reading needs an existing file, as FILE_CREATE is given only for writing.
  if (mode == ZAVO2_BUFFER_MODE_READ)
    file_flags = FILE_BINARY | FILE_RDONLY;
  else if (mode == ZAVO2_BUFFER_MODE_WRITE)
    // Truncated: a shorter retrieve must not leave the old file's tail.
    file_flags = FILE_BINARY | FILE_CREATE | FILE_WRONLY | FILE_TRUNC;
  else
    es = es_new(8, "Invalid buffer mode specified.");
  if (es == nullptr) {
    if ((flags & ZAVO2_FLAG_DIRECT_IO) != 0) {
      b->direct_io = 1;
      file_flags |= FILE_DIRECT;
    }
    // A block size of 0 means that the 512 set by reset stays.
    if (block_size != 0) b->block_size = block_size;
    if ((flags & ZAVO2_FLAG_SOCKET_ALLOWED) != 0) file_flags |= FILE_SOCKET_ALLOWED;
    // The name and flags are kept because a deferred open needs them later in zavo2_buffer_file.
    b->file_name = rope_create_str(file_name);
    b->file_flags = file_flags;
    if ((flags & ZAVO2_FLAG_DEFER_OPEN) == 0)
      es = bp_file_create(b->statistics, nullptr, b->vuridodid_file != 0, file_name, file_flags,
                          &b->file);
    // A failed open must give the name back here. The type is still detached, so release would
    // never free it.
    if (es != nullptr) {
      rope_destroy(b->file_name);
      b->file_name = nullptr;
      b->file = nullptr;
    }
  }
  if (es != nullptr) return zavo2_result_from_error(es, name, text);
  // Set last, so that a failure above leaves the buffer detached and ready for another attach.
  b->type = ZAVO2_BUFFER_FILE;
  return 0;
}

// The position lives in one of two places: an open file keeps its own, and the other kinds use the
// offset in the record.
uint32_t seek(const char *name, zavo2_buffer_t *b, uint64_t offset, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  if (uint32_t rc = refuse_detached(b, name, text)) return rc;
  switch (b->type) {
    case ZAVO2_BUFFER_FILE:
      if (b->file != nullptr)
        return zavo2_result_from_error(
            bp_file_seek(nullptr, nullptr, false, b->file, static_cast<int64_t>(offset), SEEK_SET),
            name, text);
      b->offset = offset;
      return 0;
    // A tag has no length here, so the offset is stored without a limit.
    case ZAVO2_BUFFER_TAG:
      b->offset = offset;
      return 0;
    default:
      // The end itself is allowed: with a length of 100, offset 100 is accepted and 101 is
      // refused.
      if (offset > b->length)
        return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                          "%s() failed: Seek exceeds buffer length.", name);
      b->offset = offset;
      return 0;
  }
}

// The counterpart of seek, reading from the same place that seek writes to. A detached buffer has
// no position and is refused.
uint32_t tell(const char *name, zavo2_buffer_t *b, uint64_t flags, uint64_t *offset, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, offset, "p_offset", text)) return rc;
  if (uint32_t rc = refuse_detached(b, name, text)) return rc;
  // An open file's position is where the next store reads or retrieve writes.
  if (b->type == ZAVO2_BUFFER_FILE && b->file != nullptr)
    return zavo2_result_from_error(file_tell(b->file, offset), name, text);
  *offset = b->offset;
  return 0;
}

// Answers only for memory and shared memory, where the caller gave the length at attach time.
// Files, tags and detached buffers are refused, each with its own message.
uint32_t get_length(const char *name, zavo2_buffer_t *b, uint64_t flags, uint64_t *length,
                    char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, length, "p_length", text)) return rc;
  if (b->type == ZAVO2_BUFFER_TAG)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: Buffer is attached to a BLOB tag.", name);
  if (uint32_t rc = refuse_detached(b, name, text)) return rc;
  if (b->type == ZAVO2_BUFFER_FILE)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: Buffer is attached to a file.",
                      name);
  *length = b->length;
  return 0;
}

// Detached is a valid answer here, so this is the way to ask whether a buffer is attached without
// getting an error.
uint32_t get_type(const char *name, zavo2_buffer_t *b, uint64_t flags, uint32_t *type,
                  char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, type, "p_type", text)) return rc;
  *type = b->type;
  return 0;
}

// Returns the address given at attach time; a seek does not move it. A detached buffer gets the
// same refusal as one of another type.
uint32_t get_memory(const char *name, zavo2_buffer_t *b, uint64_t flags, void **address,
                    char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  if (uint32_t rc = zavo2_check_not_null(name, address, "p_buffer", text)) return rc;
  if (b->type != ZAVO2_BUFFER_MEMORY)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT,
                      "%s() failed: Buffer is not attached to memory.", name);
  *address = b->address;
  return 0;
}

uint32_t sync(const char *name, zavo2_buffer_t *b, uint64_t flags, char **text) {
  if (uint32_t rc = zavo2_check_flags(name, flags, 0, text)) return rc;
  if (uint32_t rc = zavo2_check_buffer(b, name, text)) return rc;
  // Nothing has been written through a file that is not open, and the other types have no file, so
  // both count as success.
  if (b->type != ZAVO2_BUFFER_FILE || b->file == nullptr) return 0;
  return zavo2_result_from_error(rs_wrap_file_sync(nullptr, nullptr, nullptr, b->file), name,
                                 text);
}

}  // namespace

// Must run before any other field is used. The two marks and the type range reveal a pointer to
// something else or a record that was overwritten. text may be null when only the answer matters.
uint32_t zavo2_check_buffer(const zavo2_buffer_t *b, const char *name, char **text) {
  if (b == nullptr)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: NULL buffer passed.", name);
  if (b->magic1 != ZAVO2_BUFFER_MAGIC1 || b->magic2 != ZAVO2_BUFFER_MAGIC2 || !known_type(b->type))
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "%s() failed: Corrupted buffer passed.",
                      name);
  return 0;
}

// Opens a deferred file on first use and returns the same handle afterwards. The buffer goes on
// owning it, so the caller must not close it. Only for buffers attached to a file, since the name
// is read without a test.
error_stack_t *zavo2_buffer_file(zavo2_buffer_t *b, file_t **file) {
  if (b->file == nullptr) {
    error_stack_t *es = bp_file_create(b->statistics, nullptr, b->vuridodid_file != 0,
                                       rope_str(b->file_name), b->file_flags, &b->file);
    if (es != nullptr) {
      // Null again, so that the next call tries to open the file once more.
      b->file = nullptr;
      es_add(es, "The file of the buffer could not be opened.");
      // Code 8 becomes ZAVO2_E_INVALID_ARGUMENT in the public result, whatever the cause of the
      // failed open was.
      es_set_code(es, 8);
      return es;
    }
  }
  *file = b->file;
  return nullptr;
}

// Never null, so it can go straight into a message. The pointer belongs to the buffer and ends
// with the attachment.
const char *zavo2_buffer_file_name(const zavo2_buffer_t *b) {
  return b->file_name != nullptr ? rope_str(b->file_name) : "";
}

// The caller owns *buffer and passes it in again for each segment; start with a null pointer and
// size 0.
zavo2_file_segment zavo2_file_segment_begin(file_t *file, uint64_t block_size, uint64_t size,
                                            void **buffer, uint64_t *buffer_size) {
  // The memory is reused while the size stays the same. On a change it is replaced and its old
  // content is lost.
  if (size != *buffer_size) {
    if (*buffer != nullptr) huge_pool_free(*buffer);
    *buffer = huge_pool_alloc_or_aligned(size);
    *buffer_size = size;
  }
  zavo2_file_segment segment{};
  uint64_t block = block_size != 0 ? block_size : 1;
  // Rounds down to full blocks: size 10000 with block 4096 gives 8192. A size of 1000 would give 0
  // and no progress, so the whole size is used instead.
  segment.whole = size / block * block;
  if (segment.whole == 0) segment.whole = size;
  // A file that cannot tell its position, such as a pipe, is not an error here; it is only marked
  // as one that cannot be rewound.
  error_stack_t *untold = file_tell(file, &segment.start);
  segment.seekable = untold == nullptr;
  es_free(untold);
  return segment;
}

// Puts the file back to the start of the segment, so that another attempt covers the same bytes. A
// failing seek is merged into the first error instead of replacing it.
error_stack_t *zavo2_file_segment_fail(const zavo2_file_segment &segment, file_t *file,
                                       error_stack_t *es) {
  if (!segment.seekable) return es;
  return es_merge(es, bp_file_seek(nullptr, nullptr, false, file,
                                   static_cast<int64_t>(segment.start), SEEK_SET));
}

// ---- public calls: the frame around each body ----

uint32_t zavo2_buffer_create(uint64_t flags, zavo2_buffer_t **buffer, char **text) {
  ZAVO2_CALL("zavo2_buffer_create", create("zavo2_buffer_create", flags, buffer, text));
}
uint32_t zavo2_buffer_destroy(zavo2_buffer_t *buffer, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_buffer_destroy", destroy("zavo2_buffer_destroy", buffer, flags, text));
}
uint32_t zavo2_buffer_detach(zavo2_buffer_t *buffer, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_buffer_detach", detach("zavo2_buffer_detach", buffer, flags, text));
}
uint32_t zavo2_buffer_attach_memory(zavo2_buffer_t *buffer, void *address, uint64_t length,
                                    uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_buffer_attach_memory",
             attach_memory("zavo2_buffer_attach_memory", buffer, address, length, flags, text));
}
uint32_t zavo2_buffer_attach_tag(zavo2_buffer_t *buffer, const zavo2_tag_t *tag, uint64_t flags,
                                 char **text) {
  ZAVO2_CALL("zavo2_buffer_attach_tag",
             attach_tag("zavo2_buffer_attach_tag", buffer, tag, flags, text));
}
uint32_t zavo2_buffer_attach_file(zavo2_buffer_t *buffer, const char *file_name, uint32_t mode,
                                  uint32_t block_size, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_buffer_attach_file", attach_file("zavo2_buffer_attach_file", buffer,
                                                     file_name, mode, block_size, flags, text));
}
uint32_t zavo2_buffer_attach_file_mtime(zavo2_buffer_t *buffer, const char *file_name,
                                        int64_t mtime, uint32_t mode, uint32_t block_size,
                                        uint64_t flags, char **text) {
  static const char kName[] = "zavo2_buffer_attach_file_mtime";
  // This value marks the absence of an expected time, so it cannot serve as one. It is refused
  // before the frame is entered and thus leaves no trace line.
  if (mtime == ZAVO2_NO_MTIME)
    return zavo2_fail(text, ZAVO2_E_INVALID_ARGUMENT, "Invalid file_mtime supplied.");
  if (uint32_t rc = zavo2_call_enter(kName, text)) return rc;
  uint32_t rc = attach_file(kName, buffer, file_name, mode, block_size, flags, text);
  // Checked again because attach_file may have refused this very buffer, and its fields must not
  // be written then. The null text keeps the message that attach_file made.
  if (buffer != nullptr && zavo2_check_buffer(buffer, kName, nullptr) == 0)
    buffer->expected_mtime = mtime;
  return zavo2_call_leave(kName, rc);
}
uint32_t zavo2_buffer_attach_shared_memory_type(zavo2_buffer_t *buffer, const char *key,
                                                uint32_t type, uint64_t length, uint64_t flags,
                                                char **text) {
  ZAVO2_CALL("zavo2_buffer_attach_shared_memory_type",
             attach_shared_memory("zavo2_buffer_attach_shared_memory_type", buffer, key, type,
                                  length, flags, text));
}
// The same as the typed call with ZAVO2_SHM_TYPE_1.
uint32_t zavo2_buffer_attach_shared_memory(zavo2_buffer_t *buffer, const char *key,
                                           uint64_t length, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_buffer_attach_shared_memory",
             attach_shared_memory("zavo2_buffer_attach_shared_memory", buffer, key,
                                  ZAVO2_SHM_TYPE_1, length, flags, text));
}
uint32_t zavo2_buffer_seek(zavo2_buffer_t *buffer, uint64_t offset, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_buffer_seek", seek("zavo2_buffer_seek", buffer, offset, flags, text));
}
uint32_t zavo2_buffer_tell(zavo2_buffer_t *buffer, uint64_t flags, uint64_t *offset,
                           char **text) {
  ZAVO2_CALL("zavo2_buffer_tell", tell("zavo2_buffer_tell", buffer, flags, offset, text));
}
uint32_t zavo2_buffer_get_length(zavo2_buffer_t *buffer, uint64_t flags, uint64_t *length,
                                 char **text) {
  ZAVO2_CALL("zavo2_buffer_get_length",
             get_length("zavo2_buffer_get_length", buffer, flags, length, text));
}
uint32_t zavo2_buffer_get_type(zavo2_buffer_t *buffer, uint64_t flags, uint32_t *type,
                               char **text) {
  ZAVO2_CALL("zavo2_buffer_get_type", get_type("zavo2_buffer_get_type", buffer, flags, type, text));
}
uint32_t zavo2_buffer_get_memory_buffer(zavo2_buffer_t *buffer, uint64_t flags, void **address,
                                        char **text) {
  ZAVO2_CALL("zavo2_buffer_get_memory_buffer",
             get_memory("zavo2_buffer_get_memory_buffer", buffer, flags, address, text));
}
uint32_t zavo2_buffer_sync(zavo2_buffer_t *buffer, uint64_t flags, char **text) {
  ZAVO2_CALL("zavo2_buffer_sync", sync("zavo2_buffer_sync", buffer, flags, text));
}
