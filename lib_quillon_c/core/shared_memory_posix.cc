// POSIX (shm_open + mmap) and XSI (shmget + shmat) shared memory segments.
#include "lib_quillon_c/core/shared_memory.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"

// Makes, maps and removes segments through the system's two interfaces. Creation yields only a
// name, and opening turns a name into an object that holds the descriptor or segment id and the
// mapping. Unmapping and removal read that object, so rs_shared_memory_destroy has to come last.
// System failures become error stacks built from errno, which must be captured before any clean-up
// call can change it.
static_assert(SHARED_MEMORY_READ == PROT_READ && SHARED_MEMORY_READ_WRITE == (PROT_READ | PROT_WRITE),
              "the open modes are the protections");

namespace {

// No suffix repeats within one run: pid + 62 * i stays far below 62^6, the number of six-character
// suffixes.
const uint64_t kAttempts = 62ull * 62 * 62;  // 238,328 names per base name

int retry_ftruncate(int fd, off_t size) {
  return rs_eintr_retry([&] { return ftruncate(fd, size); });
}

int retry_fstat(int fd, struct stat *st) {
  return rs_eintr_retry([&] { return fstat(fd, st); });
}

void free_object(shared_memory_t *m) {
  // For an XSI segment the descriptor is a segment id, not a file, and must not be closed.
  if (m->kind == SHARED_MEMORY_POSIX && m->descriptor >= 0) {
    // An interrupted close is not repeated, since Linux has already released the descriptor and
    // its number may be in use again.
    if (close(m->descriptor) != 0 && errno != EINTR && errno != EIO)
      RS_FAIL("close() returned an error (errno=%d).", errno);
  }
  rs_shared_memory_free_record(m);
}

}  // namespace

error_stack_t *rs_shared_memory_create(const char *base_name, uint64_t size, uint32_t mode,
                                       rope_t *name) {
  if (!rope_is_empty(name)) {
    RS_FAIL("Rope not empty.");
    return nullptr;
  }
  if (strchr(base_name, '/') != nullptr) {
    RS_FAIL("Name contains one or more / characters.");
    return nullptr;
  }
  // The six placeholders fix the length, so each attempt overwrites the same place: base "buf"
  // gives ten characters with the suffix at index 4.
  std::string candidate = std::string("/") + base_name + "XXXXXX";
  const size_t at = candidate.size() - 6;
  uint64_t pid = static_cast<uint64_t>(getpid());
  int last_errno = 0;
  for (uint64_t i = 0; i < kAttempts; i++) {
    char suffix[7];
    rs_shared_memory_suffix(pid, i, suffix);
    candidate.replace(at, 6, suffix);
    // O_EXCL makes the call fail on an existing name, so a segment made by someone else is never
    // resized or returned. Any failure leads to the next suffix, and the last errno is the one
    // reported.
    int fd = shm_open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    // A new segment has length zero until it is sized. Closing the descriptor afterwards keeps the
    // segment, because its name holds it until it is unlinked.
    if (retry_ftruncate(fd, static_cast<off_t>(size)) == 0) {
      rope_set_str(name, candidate.c_str());
      close(fd);
      return nullptr;
    }
    // A segment that cannot be sized is not used: take it away again.
    last_errno = errno;
    close(fd);
    shm_unlink(candidate.c_str());
  }
  errno = last_errno;
  return es_from_errno("Error creating %s.", candidate.c_str());
}

bool rs_shared_memory_kind_opens(uint32_t kind) {
  return kind == SHARED_MEMORY_POSIX || kind == SHARED_MEMORY_XSI;
}

error_stack_t *rs_shared_memory_open(const rope_t *name, uint32_t kind, int protection,
                                     shared_memory_t **object) {
  *object = nullptr;
  if (protection != PROT_READ && protection != (PROT_READ | PROT_WRITE)) {
    RS_FAIL("Invalid attach mode flags.");
    return nullptr;
  }
  if (!rs_shared_memory_kind_opens(kind)) {
    RS_FAIL("Unknown Shared Memory Type %s.", rs_shared_memory_kind_text(kind));
    return nullptr;
  }
  shared_memory_t *m = static_cast<shared_memory_t *>(mem_calloc(sizeof(shared_memory_t)));
  m->magic1 = SHARED_MEMORY_MAGIC1;
  m->magic2 = SHARED_MEMORY_MAGIC2;
  // Set before the first exit through free_object, which would otherwise take the zero from
  // mem_calloc for an open descriptor and close it.
  m->descriptor = -1;
  m->kind = kind;
  rope_init_copy(&m->name, name);
  const char *text = rope_str(&m->name);

  if (kind == SHARED_MEMORY_POSIX) {
    m->open_flags = protection == PROT_READ ? O_RDONLY : O_RDWR;
    m->descriptor = shm_open(text, m->open_flags, 0);
  } else {
    uint64_t key = 0;
    // The key must fit 32 bits: 4294967295 passes, while 4294967296 is refused rather than cut to
    // 0 by the cast.
    if (rs_string_to_u64(text, &key) != nullptr || key > 0xFFFFFFFFull) {
      free_object(m);
      return es_new(ES_CODE_GENERIC, "Error opening shared memory segment.");
    }
    // Size 0 without IPC_CREAT only looks up an existing segment.
    m->descriptor = shmget(static_cast<key_t>(key), 0, 0);
  }
  if (m->descriptor < 0) {
    // The error is built first because free_object may change errno and also releases the name
    // that text points into.
    error_stack_t *e = es_from_errno("Error opening shared memory segment.");
    free_object(m);
    return e;
  }

  if (kind == SHARED_MEMORY_POSIX) {
    struct stat st;
    if (retry_fstat(m->descriptor, &st) != 0) {
      error_stack_t *e = es_from_errno("Error getting %s size.", text);
      free_object(m);
      return e;
    }
    m->size = static_cast<uint64_t>(st.st_size);
    // The length is the one the system reports, not one given by the caller. mmap refuses length
    // 0, so a segment that was never sized ends in the mapping error below.
    void *p = mmap(nullptr, m->size, protection, MAP_SHARED, m->descriptor, 0);
    m->address = p == MAP_FAILED ? nullptr : p;
  } else {
    struct shmid_ds ds;
    if (shmctl(m->descriptor, IPC_STAT, &ds) != 0) {
      error_stack_t *e = es_from_errno("Error getting %s size.", text);
      free_object(m);
      return e;
    }
    m->size = ds.shm_segsz;
    void *p = shmat(m->descriptor, nullptr, protection == PROT_READ ? SHM_RDONLY : 0);
    // shmat signals failure with -1, not null; it becomes null here because a null address is the
    // object's mark for unmapped.
    m->address = p == reinterpret_cast<void *>(-1) ? nullptr : p;
  }
  if (m->address == nullptr) {
    error_stack_t *e = es_from_errno("Error mapping shared memory segment \"%s\".",
                                     rs_shared_memory_kind_text(kind));
    m->size = 0;
    free_object(m);
    return e;
  }
  *object = m;
  return nullptr;
}

error_stack_t *rs_shared_memory_unmap(shared_memory_t *m) {
  rs_shared_memory_check(m);
  int r = 0;
  // A second unmap finds a null address, makes no system call and returns no error.
  if (m->address != nullptr)
    r = m->kind == SHARED_MEMORY_XSI ? shmdt(m->address) : munmap(m->address, m->size);
  error_stack_t *e = nullptr;
  if (r != 0) e = es_from_errno("Error unmapping %s segment.", rs_shared_memory_kind_text(m->kind));
  // Cleared even when the system call failed, so the accessors report the segment as unmapped from
  // here on.
  m->address = nullptr;
  m->size = 0;
  return e;
}

error_stack_t *rs_shared_memory_remove(shared_memory_t *m) {
  rs_shared_memory_check(m);
  // Removal stops new opens by name, but processes that still have the segment mapped keep their
  // memory until they detach.
  int r = m->kind == SHARED_MEMORY_XSI ? shmctl(m->descriptor, IPC_RMID, nullptr)
                                       : shm_unlink(rope_str(&m->name));
  if (r != 0) return es_from_errno("Error removing %s segment.", rs_shared_memory_kind_text(m->kind));
  return nullptr;
}

// Releases the descriptor and the record but not a mapping, so rs_shared_memory_unmap must come
// first; afterwards the address and size it needs are gone.
void rs_shared_memory_destroy(shared_memory_t *m) {
  rs_shared_memory_check(m);
  free_object(m);
}
