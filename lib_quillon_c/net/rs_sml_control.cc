// SML headers and the synchronous set-up exchange.
#include "lib_quillon_c/net/rs_sml_control.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/text/datetime.h"

namespace {

// Builds, checks and decodes the packet headers and moves them over a socket in blocking loops
// with a time limit. Outgoing headers are made by sml_header_make, already in network order with
// the checksum stored, and leave through sml_send_bytes_sync. Incoming ones are collected by
// sml_read_data_sync and must pass sml_verify_and_swap_header before the HELLO, GO and ECHO_REQ
// waiters use a field. Nothing is kept between calls, so the caller must run the exchange in the
// order the peer expects.
struct peer_text {
  char host[64];
  explicit peer_text(rs_socket_t *socket) {
    sml_host_text(socket != nullptr ? rs_socket_remote_addr(socket) : nullptr, host, sizeof host);
  }
};

// The comparison comes before the subtraction, so the result stops at 0 and cannot wrap. With a
// limit of 5000 ms and 1200000 us spent, 3800000 us are left.
int64_t left_us(uint64_t start_us, uint64_t limit_ms) {
  uint64_t spent = datetime_now_us() - start_us;
  return spent >= limit_ms * 1000 ? 0 : (int64_t)(limit_ms * 1000 - spent);
}

}  // namespace

// Fourteen words add up to at most 14 * 65535 = 917490, so 32 bits hold the sum. Folding is a loop
// because one carry can make another: 0x1FFFF becomes 0x10000, then 1.
uint16_t sml_header_checksum(const void *header) {
  const uint8_t *b = (const uint8_t *)header;
  uint32_t sum = 0;
  for (int i = 0; i < 14; ++i) sum += en_load_le16(b + 2 * i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)sum;
}

// Works in place and must run once per header: on a little-endian host a second run would turn the
// fields back. The checksum is taken last because it covers the bytes as they go on the wire.
void sml_swap_header(sml_header_t *header) {
  RS_ASSERT(header != nullptr, "Header is NULL");
  if (header == nullptr) return;
  uint8_t *b = (uint8_t *)header;
  for (int i = 0; i < 4; ++i) en_store_be16(b + 4 + 2 * i, header->f16[i]);
  for (int i = 0; i < 2; ++i) en_store_be32(b + 12 + 4 * i, header->f32[i]);
  en_store_be16(b + 2, sml_header_checksum(b));
}

sml_header_t sml_header_make(uint8_t opcode, uint8_t sub, uint16_t a, uint16_t b, uint16_t c,
                             uint16_t d, uint32_t x, uint32_t y) {
  sml_header_t h;
  // Clears the reserved bytes and the checksum field too; sml_swap_header needs that field at
  // zero, or the stored sum would be wrong.
  memset(&h, 0, sizeof h);
  h.opcode = opcode;
  h.sub = sub;
  h.f16[0] = a;
  h.f16[1] = b;
  h.f16[2] = c;
  h.f16[3] = d;
  h.f32[0] = x;
  h.f32[1] = y;
  sml_swap_header(&h);
  return h;
}

bool sml_header_decode(sml_header_t *header) {
  uint8_t *b = (uint8_t *)header;
  uint16_t got = en_load_be16(b + 2);
  // The sender summed the header with this field at zero, so it is zeroed for the comparison. On a
  // mismatch the received value is put back and the header stays exactly as it arrived.
  b[2] = b[3] = 0;
  if (sml_header_checksum(b) != got) {
    en_store_be16(b + 2, got);
    return false;
  }
  header->checksum = got;
  for (int i = 0; i < 4; ++i) header->f16[i] = en_load_be16(b + 4 + 2 * i);
  for (int i = 0; i < 2; ++i) header->f32[i] = en_load_be32(b + 12 + 4 * i);
  return true;
}

const char *sml_opcode_name(uint32_t opcode) {
  // Indexed by opcode, so the order must follow the SML_OP_ values from 0 to 9; a new opcode needs
  // its name at the matching place. Larger values give "?".
  static const char *const names[] = {"NOP", "HELLO", "ECHO_REQ", "ECHO_RSP", "GO",
                                      "DATA", "SLUG", "RATELIMIT", "KEEPALIVE", "ERROR"};
  return opcode < sizeof names / sizeof names[0] ? names[opcode] : "?";
}

const char *sml_error_name(uint32_t subtype) {
  switch (subtype) {
    case SML_ERROR_VERSION: return "VERSION";
    case SML_ERROR_ENOENT: return "ENOENT";
    case SML_ERROR_TIMEOUT: return "TIMEOUT";
    case SML_ERROR_PROTOCOL: return "PROTOCOL";
    default: return "???";
  }
}

bool sml_verify_and_swap_header(rs_sml_t *sml, rs_socket_t *socket, sml_header_t *header,
                                uint8_t expected) {
  peer_text peer(socket);
  // The opcode is a single byte and reads the same before and after conversion, so it can be
  // logged even when the checksum fails.
  uint8_t opcode = header->opcode;
  if (!sml_header_decode(header)) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "%s from %s: checksum failure",
               sml_opcode_name(opcode), peer.host);
    // An ERROR is not answered, or two peers could keep sending errors to each other. This reply
    // names the expected opcode, since the received one may be damaged; the wrong-opcode reply
    // further down names the received one.
    if (opcode != SML_OP_ERROR) sml_send_error(sml, socket, expected, 0, SML_ERROR_PROTOCOL, 0);
    return false;
  }
  // An intact ERROR makes the call fail whatever was expected, including NOP. Its sub-field holds
  // the opcode complained about, and the 16-bit fields hold the ID, the subtype and an extra
  // value.
  if (opcode == SML_OP_ERROR) {
    bool named = expected != SML_OP_NOP;
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE,
               "(sml_verify_and_swap_header)ERROR(%s,0x%04u,%s,%u)%s%s from %s",
               sml_opcode_name(header->sub), header->f16[0], sml_error_name(header->f16[1]),
               header->f16[2], named ? " instead of " : "", named ? sml_opcode_name(expected) : "",
               peer.host);
    return false;
  }
  if (expected != SML_OP_NOP && opcode != expected) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Want opcode %s from %s, got opcode %s",
               sml_opcode_name(expected), peer.host, sml_opcode_name(opcode));
    sml_send_error(sml, socket, opcode, 0, SML_ERROR_PROTOCOL, 0);
    return false;
  }
  return true;
}

bool sml_send_bytes_sync(rs_sml_t *sml, rs_socket_t *socket, const void *bytes, uint32_t length,
                         const char *name) {
  RS_ASSERT(socket != nullptr, "Socket is NULL");
  if (socket == nullptr) return false;
  // One start time covers the whole buffer, so a peer that accepts a few bytes at a time cannot
  // stretch the call by restarting the limit.
  uint64_t start = datetime_now_us();
  uint32_t sent = 0;
  while (sent < length) {
    int64_t left = left_us(start, SML_SYNC_TIMEOUT_MS);
    bool ready = false;
    // With no time left the poll is skipped and ready stays false, which leads to the timeout
    // branch below.
    error_stack_t *e = left > 0 ? rs_socket_write_poll(socket, left, &ready) : nullptr;
    if (e != nullptr) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "sml_send_header_sync: poll write error %s.",
                 es_text(e, 3));
      es_free(e);
      return false;
    }
    if (!ready) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Send of %s to %s timed out", name,
                 peer_text(socket).host);
      return false;
    }
    int64_t n = rs_socket_write(socket, (const uint8_t *)bytes + sent, length - sent);
    // A socket reported writable may still take nothing; the loop polls again, still under the
    // same deadline.
    if (n == RS_SOCKET_NOT_READY) continue;
    if (n <= 0) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Send of %s to %s failed", name,
                 peer_text(socket).host);
      return false;
    }
    sent += (uint32_t)n;
  }
  return true;
}

// The header must already be in network order. The name lookup works regardless, because the
// opcode is one byte.
bool sml_send_header_sync(rs_sml_t *sml, rs_socket_t *socket, sml_header_t *header) {
  return sml_send_bytes_sync(sml, socket, header, SML_HEADER_SIZE,
                             sml_opcode_name(header->opcode));
}

void sml_send_error(rs_sml_t *sml, rs_socket_t *socket, uint8_t opcode, uint16_t id,
                    uint16_t subtype, uint16_t extra) {
  rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "sending ERROR %s ID 0x%04x subtype %s extra %u",
             sml_opcode_name(opcode), id, sml_error_name(subtype), extra);
  // The opcode complained about travels in the sub-field. The send result is dropped because
  // callers are already failing, and the send path does not itself send an ERROR, so this cannot
  // recurse. It can still block for up to the sync timeout.
  sml_header_t h = sml_header_make(SML_OP_ERROR, opcode, id, subtype, extra, 0, 0, 0);
  (void)sml_send_header_sync(sml, socket, &h);
}

bool sml_read_data_sync(rs_sml_t *sml, const char *name, rs_socket_t *socket, void *buffer,
                        uint32_t length, uint8_t expected) {
  RS_ASSERT(socket != nullptr, "Socket is NULL");
  if (socket == nullptr) return false;
  // As in sending, one deadline covers all the bytes. On failure the buffer may be partly filled
  // and must not be used.
  uint64_t start = datetime_now_us();
  uint32_t got = 0;
  while (got < length) {
    int64_t left = left_us(start, SML_SYNC_TIMEOUT_MS);
    bool ready = false;
    error_stack_t *e = left > 0 ? rs_socket_read_poll(socket, left, &ready) : nullptr;
    if (e != nullptr) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "sml_read_data_sync: poll read error %s.",
                 es_text(e, 3));
      es_free(e);
      return false;
    }
    if (!ready) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Expected %s from %s timed out", name,
                 peer_text(socket).host);
      // Only the timeout is answered here, with the opcode that was awaited; a poll error, end of
      // stream or failed read just returns false.
      sml_send_error(sml, socket, expected, 0, SML_ERROR_TIMEOUT, 0);
      return false;
    }
    int64_t n = rs_socket_read(socket, (uint8_t *)buffer + got, length - got);
    if (n == RS_SOCKET_NOT_READY) continue;
    if (n <= 0) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Expected %s from %s: socket read failure",
                 name, peer_text(socket).host);
      return false;
    }
    got += (uint32_t)n;
  }
  return true;
}

bool sml_read_header(rs_sml_t *sml, const char *name, rs_socket_t *socket, sml_header_t *header,
                     uint8_t expected) {
  // A failed read returns before the header check, so the two steps cannot both send an ERROR for
  // one header.
  if (!sml_read_data_sync(sml, name, socket, header, SML_HEADER_SIZE, expected)) return false;
  return sml_verify_and_swap_header(sml, socket, header, expected);
}

bool sml_send_hello(rs_sml_t *sml, rs_socket_t *socket, uint16_t number, uint16_t rate,
                    uint16_t bundle_id) {
  RS_ASSERT(socket != nullptr, "Socket is NULL");
  sml_header_t h =
      sml_header_make(SML_OP_HELLO, 0, SML_VERSIONS, number, rate, bundle_id, sml->node_id, 0);
  return sml_send_header_sync(sml, socket, &h);
}

bool sml_versions_ok(uint16_t versions, uint16_t *negotiated) {
  // The high byte is the lowest version the peer speaks and the low byte the highest. 0x0102 means
  // 1 to 2 and gives 1; 0x0203 is refused because its lowest is above 1, and negotiated is then
  // left unwritten.
  uint16_t lowest = versions >> 8, highest = versions & 0xFF;
  if (lowest > SML_VERSION || highest < SML_VERSION) return false;
  *negotiated = highest < SML_VERSION ? highest : (uint16_t)SML_VERSION;
  return true;
}

bool sml_wait_hello(rs_sml_t *sml, rs_socket_t *socket, uint16_t *bundle_id, uint32_t *node,
                    uint16_t *version, uint16_t *number, uint16_t *rate) {
  RS_ASSERT(bundle_id != nullptr, "Returned bundle ID is NULL");
  RS_ASSERT(node != nullptr, "Returned remote node ID is NULL");
  RS_ASSERT(version != nullptr, "Returned protocol version is NULL");
  RS_ASSERT(number != nullptr, "Returned strand ID is NULL");
  RS_ASSERT(rate != nullptr, "Returned rate limit is NULL");
  sml_header_t h;
  if (!sml_read_header(sml, "HELLO", socket, &h, SML_OP_HELLO)) return false;
  peer_text peer(socket);
  // This check also writes *version, but only when it passes, so all five results stay untouched
  // on failure.
  if (!sml_versions_ok(h.f16[0], version)) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "HELLO from %s: bad protocol versions [%u,%u]",
               peer.host, h.f16[0] >> 8, h.f16[0] & 0xFF);
    sml_send_error(sml, socket, SML_OP_HELLO, 0, SML_ERROR_VERSION, 0);
    return false;
  }
  *number = h.f16[1];
  *rate = h.f16[2];
  *bundle_id = h.f16[3];
  *node = h.f32[0];
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_CONTROL,
             "Got HELLO node 0x%08x bundle 0x%04x strand 0x%04x from %s", *node, *bundle_id,
             *number, peer.host);
  return true;
}

bool sml_send_go(rs_sml_t *sml, rs_socket_t *socket, uint16_t version, uint16_t rate,
                 bool with_records) {
  // The header's second 32-bit field announces how many record bytes follow. It is 0 when records
  // are not wanted, and the peer then reads nothing more.
  uint32_t length = with_records ? sml->records_length : 0;
  sml_header_t h =
      sml_header_make(SML_OP_GO, 0, version, rate, rs_sml_port(sml), 0, sml->node_id, length);
  if (!sml_send_header_sync(sml, socket, &h)) return false;
  if (length == 0) return true;
  // The shared records keep their magics in host order, so the conversion is done on a copy. On a
  // little-endian host the first magic lies as 8D D9 36 C5 and goes out as C5 36 D9 8D; the
  // addresses between are left alone.
  std::vector<uint8_t> copy(sml->records, sml->records + length);
  for (uint32_t at = 0; at < length; at += SML_ADDRESS_RECORD_SIZE) {
    uint32_t m1, m2;
    memcpy(&m1, &copy[at], 4);
    memcpy(&m2, &copy[at + 28], 4);
    en_store_be32(&copy[at], m1);
    en_store_be32(&copy[at + 28], m2);
  }
  return sml_send_bytes_sync(sml, socket, copy.data(), length, "GO addresses");
}

bool sml_wait_go(rs_sml_t *sml, rs_socket_t *socket, uint32_t *node, uint16_t *port,
                 uint16_t *rate, uint16_t *version, std::vector<uint8_t> *records) {
  sml_header_t h;
  if (!sml_read_header(sml, "GO", socket, &h, SML_OP_GO)) return false;
  peer_text peer(socket);
  // GO carries one chosen version, not a range, so it must match exactly.
  if (h.f16[0] != SML_VERSION) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "GO from %s: impossible version number %u",
               peer.host, h.f16[0]);
    sml_send_error(sml, socket, SML_OP_GO, 0, SML_ERROR_VERSION, 0);
    return false;
  }
  uint32_t length = h.f32[1];
  if (length % SML_ADDRESS_RECORD_SIZE != 0) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE,
               "sml_wait_go: invalid length %u (not an even multiple of the address size)", length);
    sml_send_error(sml, socket, SML_OP_GO, 0, SML_ERROR_PROTOCOL, 0);
    return false;
  }
  // Checked before the buffer is allocated, since the peer chose the length. 1024 bytes (32
  // records) pass and 1056 are refused.
  if (length >= SML_MAX_RECORD_BYTES) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "sml_wait_go: too many addresses %u",
               length / SML_ADDRESS_RECORD_SIZE);
    sml_send_error(sml, socket, SML_OP_GO, 0, SML_ERROR_PROTOCOL, 0);
    return false;
  }
  // The length is bounded above, so this allocation is at most 1024 bytes.
  std::vector<uint8_t> got(length);
  // The records are read even if the caller passes null for them; otherwise their bytes would be
  // taken for the next header.
  if (length != 0 &&
      !sml_read_data_sync(sml, "GO addresses", socket, got.data(), length, SML_OP_GO))
    return false;
  for (uint32_t at = 0; at < length; at += SML_ADDRESS_RECORD_SIZE) {
    // Both magics must match in each record. They are then stored in host order, the form
    // sml_record_host requires.
    uint32_t m1 = en_load_be32(&got[at]), m2 = en_load_be32(&got[at + 28]);
    if (m1 != SML_RECORD_MAGIC1 || m2 != SML_RECORD_MAGIC2) return false;
    memcpy(&got[at], &m1, 4);
    memcpy(&got[at + 28], &m2, 4);
  }
  // Results are written only after every check has passed, and a null pointer means the caller
  // does not want that value. The swap replaces whatever the caller's vector held, leaving it
  // empty when no records came.
  if (node != nullptr) *node = h.f32[0];
  if (port != nullptr) *port = h.f16[2];
  if (rate != nullptr) *rate = h.f16[1];
  if (version != nullptr) *version = h.f16[0];
  if (records != nullptr) records->swap(got);
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_CONTROL, "sml_wait_go: GO arrived ID 0x%08x rlimit 0x%04x",
             h.f32[0], h.f16[1]);
  return true;
}

bool sml_send_echo_rsp(rs_sml_t *sml, rs_socket_t *socket, uint32_t cookie) {
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_CONTROL, "sending ECHO_RSP 0x%x", cookie);
  // The cookie goes in the first 32-bit field, the same place sml_wait_echo_req reads it from.
  sml_header_t h = sml_header_make(SML_OP_ECHO_RSP, 0, 0, 0, 0, 0, cookie, 0);
  return sml_send_header_sync(sml, socket, &h);
}

bool sml_wait_echo_req(rs_sml_t *sml, rs_socket_t *socket, uint32_t *cookie) {
  RS_ASSERT(socket != nullptr, "Socket is NULL");
  RS_ASSERT(cookie != nullptr, "Returned cookie is NULL");
  sml_header_t h;
  if (!sml_read_header(sml, "ECHO_REQ", socket, &h, SML_OP_ECHO_REQ)) return false;
  *cookie = h.f32[0];
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_CONTROL, "sml_wait_echo_req: got ECHO_REQ 0x%x", *cookie);
  return true;
}
