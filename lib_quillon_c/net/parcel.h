// Parcel: the wire unit of a transaction, shared by the send side
// (transact_send) and the receive side (transact_receive). This module is the
// one encoder and decoder of the parcel header and the one place that knows
// the prefix and pad arithmetic; neither side lays out bytes by hand.
//
// On the wire (B = cipher block size, 8 without encryption; big-endian):
//   P random prefix bytes, P = padding of 20 to B (4 when B is 8)
//   16 header bytes: parcel number u32, transaction number u32, channel u16,
//                    flags u16, data length L u32
//   header CRC u32: CRC-32 of the prefix and the 16 header bytes
//   L data bytes, D random pad bytes (P + L + 24 + D a multiple of B)
//   trailer CRC u32: the same CRC continued over the header CRC bytes, then
//                    the data and the pad unless PARCEL_FLAG_NO_CRC is set
// The whole parcel is enciphered as one piece when encryption is on.
#pragma once

#include <cstdint>

enum : uint16_t {
  PARCEL_FLAG_COMPRESSED = 0x0001,
  PARCEL_FLAG_EOC = 0x0002,
  PARCEL_FLAG_EOT = 0x0004,
  PARCEL_FLAG_NO_CRC = 0x0008,  // data and pad not covered by the trailer CRC
  PARCEL_FLAGS_KNOWN = 0x000F,
};

enum : uint32_t {
  PARCEL_CHANNELS = 32,
  PARCEL_FIELDS_SIZE = 16,      // the header bytes before the header CRC
  PARCEL_HEADER_SIZE = 20,      // with the header CRC
  PARCEL_TRAILER_SIZE = 4,
  PARCEL_DEFAULT_BLOCK = 8,     // B without encryption
  PARCEL_MAX_LENGTH = 0x1000000,  // largest data length a receiver accepts
  PARCEL_COMPRESS_HEADER_VERSION = 2,
  PARCEL_COMPRESS_OVERHEAD = 32,  // a compressed block is at most the data + 32
};

// The header fields in host order.
struct parcel_header_t {
  uint32_t number;
  uint32_t transaction;
  uint16_t channel;
  uint16_t flags;
  uint32_t length;
};

// P: the bytes that bring 20 to a multiple of block (block > 0).
uint32_t parcel_prefix_length(uint32_t block);
// D: the bytes that bring prefix + length + 24 to a multiple of block.
uint32_t parcel_pad_length(uint32_t prefix, uint64_t length, uint32_t block);
// Total bytes of a parcel with that prefix and data length.
uint64_t parcel_total_length(uint32_t prefix, uint64_t length, uint32_t block);
// Bytes the receiver reads after the header: data, pad and trailer CRC.
uint64_t parcel_body_length(uint32_t prefix, uint64_t length, uint32_t block);

// The 16 header bytes before the header CRC.
void parcel_header_encode(const parcel_header_t *header, unsigned char out[PARCEL_FIELDS_SIZE]);
void parcel_header_decode(const unsigned char in[PARCEL_FIELDS_SIZE], parcel_header_t *header);
