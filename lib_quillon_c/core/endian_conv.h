// Conversion of integers and integer arrays, in place on the caller's bytes,
// between host order and big- or little-endian storage.  Written from byte
// shifts, so it holds on either host; no alignment is required.
#ifndef LIB_QUILLON_C_ENDIAN_CONV_H
#define LIB_QUILLON_C_ENDIAN_CONV_H

#include <stddef.h>

bool en_is_big_endian(void);

void en_be4_to_nat4(void *p);
void en_be8_to_nat8(void *p);
void en_nat4_to_be4(void *p);
void en_nat8_to_be8(void *p);
void en_le4_to_nat4(void *p);
void en_le8_to_nat8(void *p);
void en_nat4_to_le4(void *p);
void en_nat8_to_le8(void *p);

// Arrays given by their length in bytes; a length that is not a multiple of
// the element size asserts and nothing is converted.
void en_array_be4_to_nat4(void *p, size_t length);
void en_array_nat4_to_be4(void *p, size_t length);
void en_array_be8_to_nat8(void *p, size_t length);
void en_array_nat8_to_be8(void *p, size_t length);

#endif
