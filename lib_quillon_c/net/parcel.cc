// Parcel header encoding and prefix/pad arithmetic (see parcel.h).
#include "lib_quillon_c/net/parcel.h"

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/misc.h"

// Works out how long a parcel and its parts are, and converts header fields between host order and
// big-endian bytes. Prefix and pad are chosen so that the prefix with the header, and the whole
// parcel, are each a multiple of the cipher block.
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

// With block 16, prefix 12 and length 100, the pad is 8 and the total 144; the body is 112, which
// is what remains after the 32 bytes of prefix and header.
uint64_t parcel_body_length(uint32_t prefix, uint64_t length, uint32_t block) {
  return length + parcel_pad_length(prefix, length, block) + PARCEL_TRAILER_SIZE;
}

void parcel_header_encode(const parcel_header_t *header, unsigned char out[PARCEL_FIELDS_SIZE]) {
  en_store_be32(out, header->number);
  en_store_be32(out + 4, header->transaction);
  en_store_be16(out + 8, header->channel);
  en_store_be16(out + 10, header->flags);
  en_store_be32(out + 12, header->length);
}

void parcel_header_decode(const unsigned char in[PARCEL_FIELDS_SIZE], parcel_header_t *header) {
  header->number = en_load_be32(in);
  header->transaction = en_load_be32(in + 4);
  header->channel = en_load_be16(in + 8);
  header->flags = en_load_be16(in + 10);
  header->length = en_load_be32(in + 12);
}
