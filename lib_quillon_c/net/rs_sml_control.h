// rs_sml_control: the 28-byte SML header (every packet on every strand
// starts with one), its checksum, the opcodes and their fields, and the
// synchronous header exchange of the set-up (HELLO, GO, ECHO_REQ,
// ECHO_RSP, ERROR), each bounded by 5000 ms.
//
// Header: u8 opcode, u8 sub-field (last-packet flag or the opcode an ERROR
// concerns), u16 checksum, four u16 fields, two u32 fields, 8 zero bytes;
// big-endian on the wire. The checksum is the end-around-carry sum of the
// fourteen words read little-endian, with the field itself zero, stored
// big-endian; it is not complemented.
//
// Callers may rely on: a received header is checked (checksum, opcode)
// before any field is used; GO's records are length-checked (a multiple of
// 32, below 1056) before they are read; every failed receive answers the
// peer with at most one ERROR and never answers an ERROR.
#pragma once

#include <cstdint>
#include <vector>

struct rs_sml_t;
struct rs_socket_t;

enum : uint8_t {
  SML_OP_NOP = 0,
  SML_OP_HELLO = 1,
  SML_OP_ECHO_REQ = 2,
  SML_OP_ECHO_RSP = 3,
  SML_OP_GO = 4,
  SML_OP_DATA = 5,
  SML_OP_SLUG = 6,
  SML_OP_RATELIMIT = 7,
  SML_OP_KEEPALIVE = 8,
  SML_OP_ERROR = 9,
};

enum : uint16_t {
  SML_ERROR_VERSION = 1,
  SML_ERROR_ENOENT = 2,
  SML_ERROR_TIMEOUT = 3,
  SML_ERROR_PROTOCOL = 4,
};

enum : uint16_t { SML_VERSIONS = 0x0101, SML_VERSION = 1 };

// Host-order view of a header; the layout is the wire layout.
struct sml_header_t {
  uint8_t opcode;
  uint8_t sub;
  uint16_t checksum;
  uint16_t f16[4];
  uint32_t f32[2];
  uint8_t reserved[8];
};
static_assert(sizeof(sml_header_t) == 28, "SML header is 28 bytes");

// The checksum of 28 header bytes (the checksum field counts as it is).
uint16_t sml_header_checksum(const void *header);
// Converts the fields at offsets 4..19 to network order and stores the
// checksum (the caller zeroed the checksum field).
void sml_swap_header(sml_header_t *header);
// A header of the opcode with the given fields, in network order.
sml_header_t sml_header_make(uint8_t opcode, uint8_t sub, uint16_t a, uint16_t b, uint16_t c,
                             uint16_t d, uint32_t x, uint32_t y);
// Checks the checksum of a received header and converts it to host order
// in place; false (nothing converted) when the checksum is wrong.
bool sml_header_decode(sml_header_t *header);

const char *sml_opcode_name(uint32_t opcode);
const char *sml_error_name(uint32_t subtype);

// Checks a received header as the expected opcode (NOP: any but ERROR) and
// converts it; logs and answers as the protocol says.
bool sml_verify_and_swap_header(rs_sml_t *sml, rs_socket_t *socket, sml_header_t *header,
                                uint8_t expected);

// Synchronous exchange (5000 ms each).
bool sml_send_header_sync(rs_sml_t *sml, rs_socket_t *socket, sml_header_t *header);
bool sml_send_bytes_sync(rs_sml_t *sml, rs_socket_t *socket, const void *bytes, uint32_t length,
                         const char *name);
void sml_send_error(rs_sml_t *sml, rs_socket_t *socket, uint8_t opcode, uint16_t id,
                    uint16_t subtype, uint16_t extra);
bool sml_read_data_sync(rs_sml_t *sml, const char *name, rs_socket_t *socket, void *buffer,
                        uint32_t length, uint8_t expected);
bool sml_read_header(rs_sml_t *sml, const char *name, rs_socket_t *socket, sml_header_t *header,
                     uint8_t expected);
bool sml_send_hello(rs_sml_t *sml, rs_socket_t *socket, uint16_t number, uint16_t rate,
                    uint16_t bundle_id);
bool sml_wait_hello(rs_sml_t *sml, rs_socket_t *socket, uint16_t *bundle_id, uint32_t *node,
                    uint16_t *version, uint16_t *number, uint16_t *rate);
// HELLO's version field passes when lowest <= 1 <= highest; the negotiated
// version is then min(highest, 1).
bool sml_versions_ok(uint16_t versions, uint16_t *negotiated);
bool sml_send_go(rs_sml_t *sml, rs_socket_t *socket, uint16_t version, uint16_t rate,
                 bool with_records);
// records: the address records, magics in host order (may be null).
bool sml_wait_go(rs_sml_t *sml, rs_socket_t *socket, uint32_t *node, uint16_t *port,
                 uint16_t *rate, uint16_t *version, std::vector<uint8_t> *records);
bool sml_send_echo_rsp(rs_sml_t *sml, rs_socket_t *socket, uint32_t cookie);
bool sml_wait_echo_req(rs_sml_t *sml, rs_socket_t *socket, uint32_t *cookie);
