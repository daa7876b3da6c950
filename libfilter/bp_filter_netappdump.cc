// bp_filter_netappdump: NetApp dump streams, 1 KiB records in the BSD dump
// layout (big-endian words, magic 0xEA6C at 24, word sum 84446). File
// contents follow inode and address records in whole records; the slack
// after a file's last byte is reported as padding.
#include "libfilter/bp_filter_netappdump.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/endian_conv.h"

namespace {

// Checks one record per call and steps over the records it counts as following. For types 2 and 4
// the instance sums the contents passed so far, so that the record in which the file's size is
// reached can report the end of the contents and the slack behind it. process_header clears this
// sum whenever judge refuses a record, and judge clears it when a file is complete.
enum : uint32_t { kRecord = 1024, kChecksum = 84446, kMagicAt = 24 };

const uint8_t kMagic[4] = {0x00, 0x00, 0xEA, 0x6C};

struct netappdump_t {
  uint32_t last_type;
  uint64_t file_bytes;  // contents of the current file passed so far
};

uint32_t create(log_t *, const bp_filter_options_t *, uint64_t *, void **instance) {
  auto *d = static_cast<netappdump_t *>(mem_calloc_try(sizeof(netappdump_t)));
  if (d == nullptr) return BP_FILTER_ERROR;
  *instance = d;
  return 0;
}

uint32_t judge(netappdump_t *d, bp_filter_header_state_t *state, int64_t offset,
               const uint8_t *data) {
  const uint32_t type = en_load_be32(data);
  d->last_type = 0;
  if (type < 1 || type > 7) return BP_FILTER_NOT_HEADER;
  d->last_type = type;
  // Type 2 starts a new file, so the sum restarts; type 4 continues it.
  if (type == 2) d->file_bytes = 0;
  if (memcmp(data + kMagicAt, kMagic, 4) != 0) return BP_FILTER_NOT_HEADER;
  uint32_t count = 0;
  // Types 1 and 5 leave count at 0, so their next header is expected directly after the record.
  if (type != 1 && type != 5) {
    count = en_load_be32(data + 160);
    if (count & 0x80000000u) return BP_FILTER_NOT_HEADER;
  }
  uint32_t sum = 0;
  // The sum covers all 256 words, the checksum's own included, and wraps modulo 2^32.
  for (uint32_t i = 0; i < kRecord; i += 4) sum += en_load_be32(data + i);
  if (sum != kChecksum) return BP_FILTER_NOT_HEADER;
  const uint64_t following = uint64_t(count) * kRecord;
  const int64_t end = offset + int64_t(kRecord + following);
  state->header_length = kRecord;
  state->next_header_offset = end;
  if (type == 2 || type == 4) {
    const uint64_t seen = d->file_bytes;
    if (seen + following < seen) return BP_FILTER_NOT_HEADER;
    const uint64_t size = en_load_be64(data + 40);
    if (size < seen) return BP_FILTER_NOT_HEADER;
    d->file_bytes = seen + following;
    // With size 5000, a type 2 record of count 3 passes 3072 bytes. A type 4 record of count 2
    // raises that to 5120, so its contents end 1928 bytes after its header and 120 bytes are
    // slack.
    if (size <= d->file_bytes) {
      const uint64_t slack = d->file_bytes - size;
      if (slack > UINT32_MAX) return BP_FILTER_NOT_HEADER;
      d->file_bytes = 0;
      const int64_t contents_end = offset + int64_t(kRecord + (size - seen));
      state->boundary_present = 1;
      state->boundary_offset = contents_end;
      if (slack != 0) {
        state->marker_type = BP_FILTER_MARKER_PADDING;
        state->marker_offset = contents_end;
        state->marker_length = uint32_t(slack);
      }
    }
  } else if (count != 0) {
    // Other types with following records put the boundary after the last of them.
    state->boundary_present = 1;
    state->boundary_offset = end;
  }
  return BP_FILTER_HEADER;
}

uint32_t process_header(void *instance, log_t *, bp_filter_header_state_t *state, uint64_t *,
                        int64_t offset, const uint8_t *data, uint32_t length) {
  auto *d = static_cast<netappdump_t *>(instance);
  if (d == nullptr || state == nullptr || data == nullptr) return BP_FILTER_ERROR;
  if (length < kRecord) {
    state->status = BP_FILTER_NEED_MORE_DATA;
    return 0;
  }
  state->status = judge(d, state, offset, data);
  if (state->status == BP_FILTER_NOT_HEADER) {
    d->last_type = 0;
    d->file_bytes = 0;
    // judge fills the header length and next offset before its last checks, so a refusal can leave
    // them set.
    bp_filter_header_state_reset(state);
  }
  return 0;
}

int64_t get_magic_offset(void *, log_t *, uint64_t *, uint64_t, const uint8_t *data, uint64_t) {
  return data == nullptr ? -1 : int64_t(kMagicAt);
}

const bp_filter_callbacks_t kCallbacks = {
    create,
    process_header,
    bp_filter_no_information,
    bp_filter_stateless_advance,
    get_magic_offset,
    bp_filter_instance_free,
};

}  // namespace

void bp_filter_netappdump_describe(bp_filter_registration_t *r) {
  bp_filter_describe(r, "netappdump", BP_FILTER_TYPE_NETAPPDUMP, "7.2.4", 1, kMagic, 4, kRecord,
                     &kCallbacks);
}
