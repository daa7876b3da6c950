// Stream buffers and the retrieve stream's buffer budget (see bp_stream_buffer.h).
#include "vuridodid/lib/base/bp_stream_buffer.h"

#include <cinttypes>


#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/shared_memory.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_server_access.h"

namespace {

// The allocation is zeroed, so a new buffer starts at offset 0, with no segment, no access and
// owns_memory 0; each creator sets only what differs.
bp_stream_buffer_t *new_buffer(uint32_t type, void *data, uint64_t length) {
  bp_stream_buffer_t *b = static_cast<bp_stream_buffer_t *>(mem_calloc(sizeof(bp_stream_buffer_t)));
  b->magic1 = BP_STREAM_BUFFER_MAGIC1;
  b->type = type;
  b->data = data;
  b->length = length;
  b->magic2 = BP_STREAM_BUFFER_MAGIC2;
  return b;
}

// Reports a wrong type itself, but callers still handle false, because execution can continue
// after RS_FAIL.
bool is_shared(const bp_stream_buffer_t *b) {
  if (b->type == BP_STREAM_BUFFER_SHARED) return true;
  RS_FAIL("Buffer type must be shared.");
  return false;
}

// Undoes a mapping; an unmap error is only logged.
void unmap(bp_stream_buffer_t *b, log_t *log) {
  // Mirrors the two ways bp_stream_buffer_map opens a segment: through the access object it is
  // released by name, otherwise this buffer holds the segment and must unmap and destroy it.
  if (b->access != nullptr) {
    bp_server_access_release_segment(b->access, b->segment_name);
  } else if (b->segment == nullptr) {
    RS_FAIL("NULL shared memory object.");
  } else {
    error_stack_t *e = rs_shared_memory_unmap(b->segment);
    if (e != nullptr) {
      if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, e);
      es_free(e);
    }
    rs_shared_memory_destroy(b->segment);
  }
  // Clearing both fields returns the buffer to its unmapped state: a later map opens the segment
  // again, and destroy does not unmap twice.
  b->segment = nullptr;
  b->data = nullptr;
}

}  // namespace

void bp_stream_buffer_check(const bp_stream_buffer_t *b) {
  if (b == nullptr) {
    RS_FAIL("p_stream_buffer is NULL.");
    return;
  }
  RS_ASSERT(b->magic1 == BP_STREAM_BUFFER_MAGIC1, "Magic 1.");
  RS_ASSERT(b->magic2 == BP_STREAM_BUFFER_MAGIC2, "Magic 2.");
}

// Wraps the caller's memory without taking it over: owns_memory stays 0, so destroy frees only the
// record unless the caller sets that flag afterwards.
bp_stream_buffer_t *bp_stream_buffer_create(void *memory, uint64_t length) {
  return new_buffer(BP_STREAM_BUFFER_NORMAL, memory, length);
}

bp_stream_buffer_t *bp_stream_buffer_alloc(uint64_t length) {
  RS_ASSERT(length != 0, "Zero buffer length.");
  bp_stream_buffer_t *b = new_buffer(BP_STREAM_BUFFER_NORMAL, mem_alloc_large(length), length);
  b->owns_memory = 1;
  return b;
}

// Maps nothing yet; the segment is opened on the first bp_stream_buffer_map. The buffer destroys
// its own duplicate of the name, but only borrows access, which must stay valid until the buffer
// is destroyed.
bp_stream_buffer_t *bp_stream_buffer_create_shared(bp_server_access_t *access,
                                                   const rope_t *segment_name,
                                                   uint32_t segment_kind, uint64_t length) {
  bp_stream_buffer_t *b = new_buffer(BP_STREAM_BUFFER_SHARED, nullptr, length);
  b->segment_name = rope_duplicate(segment_name);
  b->segment_kind = segment_kind;
  b->access = access;
  return b;
}

// The caller must pass *address as null. The first call on a shared buffer opens the segment,
// later calls reuse that mapping, and a normal buffer with memory skips straight to the address.
// The result points at the current offset, not at the start of the data.
error_stack_t *bp_stream_buffer_map(bp_stream_buffer_t *b, void **address) {
  bp_stream_buffer_check(b);
  if (address == nullptr) {
    RS_FAIL("Null output buffer.");
    return es_new(ES_CODE_INTERNAL, "Null output buffer.");
  }
  if (*address != nullptr) {
    RS_FAIL("Buffer container is in use.");
    return es_new(ES_CODE_INTERNAL, "Buffer container is in use.");
  }
  if (b->data == nullptr) {
    if (!is_shared(b)) return es_new(ES_CODE_INTERNAL, "Buffer type must be shared.");
    if (b->segment != nullptr) {
      RS_FAIL("Shared memory object exists without mapping.");
      return es_new(ES_CODE_INTERNAL, "Shared memory object exists without mapping.");
    }
    if (error_stack_t *e = bp_segment_kind_check(b->segment_kind)) return e;
    shared_memory_t *segment = nullptr;
    error_stack_t *e =
        b->access != nullptr
            ? bp_server_access_map_segment(b->access, b->segment_name, b->segment_kind, &segment)
            : rs_shared_memory_open(b->segment_name, b->segment_kind, SHARED_MEMORY_READ_WRITE, &segment);
    if (e != nullptr) return e;
    if (segment == nullptr) return es_new(ES_CODE_INTERNAL, "Shared memory segment was not mapped.");
    // Stored before the size check because unmap works from these fields. With length 4096, a
    // segment of 1024 bytes is unmapped again and refused, while a larger segment is accepted.
    b->segment = segment;
    b->data = rs_shared_memory_address(segment);
    // Both the length and the segment come from the peer: a mismatch fails
    // this request, it is no programming error.
    uint64_t size = rs_shared_memory_size(segment);
    if (size < b->length) {
      unmap(b, nullptr);
      return es_new(ES_CODE_INVALID_ARGUMENT,
                    "Buffer length exceeds shared memory segment size. Length %" PRIu64 ", segment %" PRIu64 ".",
                    (uint64_t)b->length, (uint64_t)size);
    }
  }
  *address = static_cast<char *>(b->data) + b->offset;
  return nullptr;
}

void bp_stream_buffer_destroy(bp_stream_buffer_t *b, log_t *log) {
  bp_stream_buffer_check(b);
  if (b == nullptr) return;
  b->magic1 = BP_STREAM_BUFFER_MAGIC1_DEAD;
  if (b->type == BP_STREAM_BUFFER_SHARED) {
    // A shared buffer that was never mapped has null data; calling unmap on it without an access
    // object would fail on the null segment.
    if (b->data != nullptr) unmap(b, log);
    rope_destroy(b->segment_name);
  } else if (b->owns_memory) {
    mem_free(b->data);
  }
  b->magic2 = BP_STREAM_BUFFER_MAGIC2_DEAD;
  mem_free(b);
}

// Keeps offset below length, so at least one byte remains: for length 100, 99 is accepted and 100
// is refused. Addresses already returned by map do not move.
void bp_stream_buffer_set_offset(bp_stream_buffer_t *b, uint64_t offset) {
  bp_stream_buffer_check(b);
  if (offset >= b->length) {
    RS_FAIL("Offset exceeds length.");
    return;
  }
  b->offset = offset;
}

uint64_t bp_stream_buffer_get_offset(const bp_stream_buffer_t *b) {
  bp_stream_buffer_check(b);
  return b->offset;
}

uint32_t bp_stream_buffer_get_type(const bp_stream_buffer_t *b) {
  bp_stream_buffer_check(b);
  return b->type;
}

uint64_t bp_stream_buffer_get_remaining(const bp_stream_buffer_t *b) {
  bp_stream_buffer_check(b);
  // Cannot wrap below zero, since set_offset refuses offsets at or beyond the length.
  return b->length - b->offset;
}

uint64_t bp_stream_buffer_get_length(const bp_stream_buffer_t *b) {
  bp_stream_buffer_check(b);
  return b->length;
}

const rope_t *bp_stream_buffer_get_segment_name(const bp_stream_buffer_t *b) {
  bp_stream_buffer_check(b);
  return is_shared(b) ? b->segment_name : nullptr;
}

// Gives -1 until the segment is mapped, so map must come first.
int32_t bp_stream_buffer_get_segment_id(const bp_stream_buffer_t *b) {
  bp_stream_buffer_check(b);
  if (!is_shared(b) || b->segment == nullptr) return -1;
  return b->segment->descriptor;
}

// Only normal buffers count against the budget; shared ones use the client's segment. On every
// error *buffer stays null and in_use is unchanged.
error_stack_t *bp_retrieve_buffer_budget_create(bp_retrieve_buffer_budget_t *budget,
                                                bp_server_access_t *access, uint32_t type,
                                                uint64_t length, uint64_t offset,
                                                uint32_t segment_kind, const rope_t *segment_name,
                                                bp_stream_buffer_t **buffer) {
  *buffer = nullptr;
  // The length and offset come from the client's request.
  if (length == 0) return es_new(ES_CODE_INVALID_ARGUMENT, "Zero buffer length.");
  if (offset >= length)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Offset exceeds length. Offset %" PRIu64 ", length %" PRIu64 ".",
                  (uint64_t)offset, (uint64_t)length);
  bp_stream_buffer_t *b = nullptr;
  if (type == BP_STREAM_BUFFER_SHARED) {
    if (segment_name == nullptr) return es_new(ES_CODE_INVALID_ARGUMENT, "Missing shared memory segment name.");
    b = bp_stream_buffer_create_shared(access, segment_name, segment_kind, length);
  } else if (type == BP_STREAM_BUFFER_NORMAL) {
    // Subtracting from the limit, rather than adding length to in_use, keeps a huge requested
    // length from overflowing. With limit 1000 and 700 in use, 300 passes and 301 is refused;
    // usage at or above the limit leaves 0.
    uint64_t available = budget->in_use < budget->limit ? budget->limit - budget->in_use : 0;
    if (available < length)
      return es_new(ES_CODE_VD_LIMIT,
                    "Request would exceed the server's retrieve stream buffer memory limit. Limit "
                    "%" PRIu64 ", used %" PRIu64 ", requested %" PRIu64 ".",
                    (uint64_t)budget->limit, (uint64_t)budget->in_use, (uint64_t)length);
    // The trying variant can return null, which turns a failed allocation into an error for this
    // request.
    void *memory = mem_alloc_large_try(length);
    if (memory == nullptr) return bp_error_out_of_memory("retrieve stream buffer", false, length);
    b = bp_stream_buffer_create(memory, length);
    b->owns_memory = 1;
    // Charged only once the memory exists, and for the full length whatever the offset, which is
    // what release gives back.
    budget->in_use += length;
  } else {
    return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown stream buffer type 0x%08X.", type);
  }
  bp_stream_buffer_set_offset(b, offset);
  *buffer = b;
  return nullptr;
}

// Expects a buffer made by bp_retrieve_buffer_budget_create; a normal buffer from elsewhere would
// give back bytes that were never charged.
void bp_retrieve_buffer_budget_release(bp_retrieve_buffer_budget_t *budget, bp_stream_buffer_t *b) {
  bp_stream_buffer_check(b);
  if (b->type == BP_STREAM_BUFFER_NORMAL) {
    // Offset plus remaining is the full length, so moving the offset since creation does not
    // change the refund: 30 + 70 gives back 100.
    uint64_t length = b->offset + bp_stream_buffer_get_remaining(b);
    budget->in_use = budget->in_use >= length ? budget->in_use - length : 0;
  }
  // Comes last, because the refund still reads the buffer's type and sizes.
  bp_stream_buffer_destroy(b, budget->log);
}
