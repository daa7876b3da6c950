// bp_handle_dump: dump operations over a session handle.
#include "vuridodid/lib/handle/bp_handle_dump.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_dump_context.h"
#include "vuridodid/lib/handle/bp_handle.h"

namespace {

// Answers dump requests on a session through a table of two functions, one giving the tag width
// and one picking the dump function for a type name. The only dump here queries the session's
// store for a BLOB and writes one line of text to the dump context's output.
uint64_t tag_width(bp_session_handle_t *session) { return bp_session_handle_get_tag_width(session); }

error_stack_t *dump_tag(bp_dump_context_t *context, const bp_dump_args_t *args, bp_session_handle_t *session) {
  uint32_t references = 0, v[4] = {};
  uint64_t length = 0;
  error_stack_t *e = bp_handle_query_blob(session, bp_dump_context_get_log(context), args->bytes,
                                          static_cast<uint32_t>(args->byte_count), &references, &length, &v[0],
                                          &v[1], &v[2], &v[3]);
  // A BLOB the store lacks is an answer, not a failure: e is kept to choose the text below and is
  // freed after it. Other errors go to the caller.
  if (e != nullptr && es_get_code(e) != ES_CODE_BLOB_NOT_FOUND) return e;
  rope_t *hex = rope_create_str(nullptr);
  misc_bintohex(args->bytes, args->byte_count, hex);
  char line[256];
  if (e == nullptr)
    snprintf(line, sizeof line, "BLOB %s: length %" PRIu64 ", %u references.\n", rope_str(hex), length, references);
  else
    snprintf(line, sizeof line, "BLOB %s is not stored.\n", rope_str(hex));
  rope_destroy(hex);
  es_free(e);
  os_write_string(bp_dump_context_get_output(context), line);
  return nullptr;
}

// The match is exact, so "tag" gets null just as an unknown type does.
bp_dump_entry_t entry(const char *type) { return strcmp(type, "Tag") == 0 ? dump_tag : nullptr; }

}  // namespace

const bp_dump_ops_t bp_handle_dump_ops = {tag_width, entry};
