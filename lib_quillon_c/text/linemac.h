// linemac: a table of 36 line macros named '0'..'9' and 'A'..'Z'.
//
// lm_sub expands a line in which "$X" stands for macro X's text and "$$",
// "$/", "$.", "$]" and "$[" stand for "$", "/", "/", "/" and "./".  The
// expansion is not recursive.  A bad escape is an ordinary result (1) with
// the output emptied; everything else that goes wrong is an assertion.
#ifndef ORVIK_LIB_QUILLON_C_LINEMAC_H
#define ORVIK_LIB_QUILLON_C_LINEMAC_H

#include <stdint.h>

#include "lib_quillon_c/text/rope.h"

#define LINEMAC_MAGIC1 0x84690F35u
#define LINEMAC_MAGIC2 0x85E86821u
#define LM_MACROS 36

struct linemac_t {
  uint32_t magic1;
  rope_t *macros[LM_MACROS];
  uint32_t magic2;
};

void lm_check(const linemac_t *lm);
linemac_t *lm_new(void);
linemac_t *lm_dup(const linemac_t *lm);
void lm_free(linemac_t *lm);
void lm_clear(linemac_t *lm);
void lm_set(linemac_t *lm, char name, const char *text);
const char *lm_get(const linemac_t *lm, char name);
bool lm_is_macro_char(char c);
int chin(char name);
int lm_sub(const linemac_t *lm, const char *line, rope_t *out);  // 0, or 1 on a bad escape
int lm_sub_rope(const linemac_t *lm, rope_t *rope);

#endif
