// Parcel header encoding and prefix/pad arithmetic (see parcel.h).
#include "lib_quillon_c/net/parcel.h"

#include "lib_quillon_c/core/misc.h"

uint32_t parcel_prefix_length(uint32_t block) {
  return static_cast<uint32_t>(calcpad(PARCEL_HEADER_SIZE, block));
}

uint32_t parcel_pad_length(uint32_t prefix, uint64_t length, uint32_t block) {
  return static_cast<uint32_t>(
      calcpad(prefix + length + PARCEL_HEADER_SIZE + PARCEL_TRAILER_SIZE, block));
}

uint64_t parcel_total_length(uint32_t prefix, uint64_t length, uint32_t block) {
  return prefix + length + PARCEL_HEADER_SIZE + PARCEL_TRAILER_SIZE +
         parcel_pad_length(prefix, length, block);
}

uint64_t parcel_body_length(uint32_t prefix, uint64_t length, uint32_t block) {
  return length + parcel_pad_length(prefix, length, block) + PARCEL_TRAILER_SIZE;
}

void parcel_put_u32(unsigned char *out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

uint32_t parcel_get_u32(const unsigned char *in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

static void put_u16(unsigned char *out, uint16_t value) {
  out[0] = static_cast<unsigned char>(value >> 8);
  out[1] = static_cast<unsigned char>(value);
}

static uint16_t get_u16(const unsigned char *in) {
  return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

void parcel_header_encode(const parcel_header_t *header, unsigned char out[PARCEL_FIELDS_SIZE]) {
  parcel_put_u32(out, header->number);
  parcel_put_u32(out + 4, header->transaction);
  put_u16(out + 8, header->channel);
  put_u16(out + 10, header->flags);
  parcel_put_u32(out + 12, header->length);
}

void parcel_header_decode(const unsigned char in[PARCEL_FIELDS_SIZE], parcel_header_t *header) {
  header->number = parcel_get_u32(in);
  header->transaction = parcel_get_u32(in + 4);
  header->channel = get_u16(in + 8);
  header->flags = get_u16(in + 10);
  header->length = parcel_get_u32(in + 12);
}
