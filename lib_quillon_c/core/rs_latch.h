// Latch: a one-byte sticky flag embedded in its owner's record.  Once moved
// away from its initial value it never returns to it.  Not locked: it
// belongs to its owner's lock.
#ifndef LIB_QUILLON_C_RS_LATCH_H
#define LIB_QUILLON_C_RS_LATCH_H

#include <stdint.h>

#define RS_LATCH_MAGIC1 0x5FF9816Cu
#define RS_LATCH_MAGIC2 0xA3B8A03Du
#define RS_LATCH_MAGIC1_FREED 0xA0067E93u
#define RS_LATCH_MAGIC2_FREED 0x5C475FC2u

typedef struct rs_latch_t {
  uint32_t magic1;
  uint8_t initial;
  uint8_t value;
  uint32_t magic2;
} rs_latch_t;

void rs_latch_init(rs_latch_t *latch, uint8_t value);
uint8_t rs_latch_initial(const rs_latch_t *latch);
uint8_t rs_latch_value(const rs_latch_t *latch);
void rs_latch_set(rs_latch_t *latch, uint8_t value);  // ignored when value == initial
void rs_latch_finalise(rs_latch_t *latch);
void rs_latch_check(const rs_latch_t *latch);

#endif
