// comline: a parsed command line of the runtime's own grammar.
//
// 36 parameters named '0'..'9' (unnamed, positional arguments) and 'A'..'Z'
// (switches), each with a sign (CL_PLUS "+", CL_MINUS "-", CL_NEUTRAL "=")
// and a value text.  cl_par parses one line; a bad line gives a report that
// repeats the line with a caret under each fault and leaves the object reset.
// Faults in the text are never assertions; misuse by the caller is.  One
// object belongs to one thread at a time.
#ifndef ORVIK_LIB_QUILLON_C_COMLINE_H
#define ORVIK_LIB_QUILLON_C_COMLINE_H

#include <stdint.h>

#include "lib_quillon_c/text/rope.h"

#define COMLINE_MAGIC1 0x1923573Bu
#define COMLINE_MAGIC2 0xF7F26EBCu
#define CL_PARAMS 36

enum : uint8_t { CL_MINUS = 67, CL_PLUS = 89, CL_NEUTRAL = 103 };

struct comline_t {
  uint32_t magic1;
  uint8_t signs[CL_PARAMS];
  rope_t *values[CL_PARAMS];
  int32_t caller_int;
  void *caller_ptr;
  uint32_t magic2;
};

void cl_check(const comline_t *cl);
comline_t *cl_new(void);
void cl_free(comline_t *cl);
comline_t *cl_dup(const comline_t *cl);
void cl_reset(comline_t *cl);
// Null on success, else a new report rope (the caller destroys it).
rope_t *cl_par(comline_t *cl, const char *line, int32_t caller_int, void *caller_ptr,
               bool os_line);
void cl_unp(const comline_t *cl, rope_t *rope);
int cl_cti(char name);            // index 0..35; 100 for a bad name
char cl_index_char(int index);
const char *cl_sign_char(uint8_t sign);  // "-", "+", "="
uint8_t cl_g_b(const comline_t *cl, char name);
void cl_s_b(comline_t *cl, char name, uint8_t sign);
bool cl_is(const comline_t *cl, char name);
bool cl_ihb(const comline_t *cl, char name, bool default_value);
const char *cl_value(const comline_t *cl, char name);
bool cl_value_empty(const comline_t *cl, char name);
void cl_set_value(comline_t *cl, char name, const char *text);
void cl_set(comline_t *cl, char name, uint8_t sign, const char *text);
void cl_default(comline_t *cl, char name, uint8_t sign, const char *text);
int32_t cl_caller_int(const comline_t *cl);
void *cl_caller_ptr(const comline_t *cl);
rope_t *cl_dump(const comline_t *cl);
rope_t *cl_switch_summary(const comline_t *cl);
void errmess(rope_t *report, uint64_t column, const char *message);

#endif
