// bp_handle_retrieve: retrieve-stream operations beyond plain reads, and the
// file retrieves.
#include "vuridodid/lib/handle/bp_handle_retrieve.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_huge_page.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/handle/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_local_store.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"

error_stack_t *bp_handle_retrieve_stream_read_shared_memory(bp_handle_retrieve_stream_t *stream,
                                                            const char *segment,
                                                            uint32_t segment_id, uint64_t offset,
                                                            uint64_t length, uint64_t *read) {
  bp_handle_retrieve_stream_check(stream);
  *read = 0;
  if (stream->remote == nullptr)
    return bp_error_not_supported("84E041AC", "The shared memory interface is not supported in local mode.");
  RS_ASSERT(stream->colocated, "Calling colocated retrieve for non-colocated retrieve.");
  return bp_trans_stream_read_shared_memory(stream->remote, segment, segment_id, offset, length, read);
}

error_stack_t *bp_handle_retrieve_stream_check_final_hash(bp_handle_retrieve_stream_t *stream,
                                                          log_t *, const uint8_t *hash,
                                                          const uint8_t *tag, uint32_t width) {
  bp_handle_retrieve_stream_check(stream);
  if (memcmp(hash, tag, width) == 0) return nullptr;
  error_stack_t *e = es_new(6, "Internal reference #F134D537.");
  es_add(e, "Final hash check failed.");
  es_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

bool bp_handle_retrieve_stream_is_colocated(const bp_handle_retrieve_stream_t *stream) {
  bp_handle_retrieve_stream_check(stream);
  return stream->colocated;
}

void bp_retrieve_file_init(bp_retrieve_file_t *file) {
  *file = bp_retrieve_file_t{nullptr, 0, 0, 512, false, false, false};
}

uint64_t bp_retrieve_segment_size(int64_t retrieve_buffer_size, uint32_t block_size) {
  uint64_t size = retrieve_buffer_size > 0 ? static_cast<uint64_t>(retrieve_buffer_size) / 2 : 0;
  if (block_size > 1) size -= size % block_size;
  return mem_huge_page_round(size);
}

error_stack_t *bp_handle_retrieve_range_to_file(bp_session_handle_t *, log_t *, bp_statistics_t *,
                                                const uint8_t *, uint32_t,
                                                const bp_retrieve_file_t *, uint64_t, uint64_t,
                                                observe_t *) {
  return es_new(ES_CODE_NOT_SUPPORTED, "Retrieving to a file is not built yet.");
}

error_stack_t *retrieve_complete_file(bp_session_handle_t *, log_t *, bp_statistics_t *,
                                      const uint8_t *, uint32_t, const bp_retrieve_file_t *, bool,
                                      observe_t *) {
  return es_new(ES_CODE_NOT_SUPPORTED, "Retrieving to a file is not built yet.");
}
