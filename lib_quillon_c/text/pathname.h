// pathname: path names as four parts (directory with its last '/', name,
// extension with its '.', version ";<digits>"), their split, join and merge,
// the current working directory and temporary file names.
//
// Results go into an empty rope given by the caller (a non-empty one is an
// assertion); texts come with an explicit length unless said. Joining the
// four parts gives back the split text. No state of its own; the working
// directory queries read process-wide state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_quillon_c/text/rope.h"

// Directory flag of a split.
enum : uint8_t {
  PNIP_DIR = 56,   // the text may begin with a directory part
  PNIP_NONE = 63,  // the whole text is a file name
};

// Part selector of pathname_file_part.
enum { PITH_FULL = 23, PITH_IDENT = 52 };

enum { PATHNAME_TEMP_SIZE = 13 };

struct pnf_t {
  rope_t pnf_path;   // directory including its last '/', or empty
  rope_t pnf_ident;  // name without extension and version
  rope_t pnf_exten;  // extension including its '.', or empty
  rope_t pnf_vers;   // ';' and decimal digits, or empty
};

pnf_t *pnf_new(void);
void pnf_free(pnf_t *pnf);
void pnf_split(pnf_t *pnf, const char *text, size_t length, uint8_t pnip);
void pnf_join(const pnf_t *pnf, rope_t *rope);

void pathname_directory(const char *text, size_t length, rope_t *rope);
void pathname_ident(const char *text, size_t length, rope_t *rope);
void pathname_extension(const char *text, size_t length, rope_t *rope);
void pathname_version(const char *text, size_t length, rope_t *rope);
void pathname_file_name(const char *text, size_t length, rope_t *rope);
bool pathname_has_file_name(const char *text);
void pathname_file_part(const char *text, size_t length, int pith, rope_t *rope);
size_t pathname_file_part_length(const char *text, size_t length, int pith);
bool pathname_in_directory(const char *a, const char *b);
// Each non-empty part of the text replaces that part of the rope's path name.
void pathname_merge(rope_t *rope, const char *text, size_t length);
void pathname_merge_str(rope_t *rope, const char *text);
bool pathname_cwd(rope_t *rope);  // with a trailing '/'
bool pathname_make_absolute(rope_t *rope);
rope_t *pathname_absolute(const char *text);
bool pathname_is_relative(const char *text);
bool pathname_has_directory(const char *text);
// First "tmpf%04lu.tmp" name (cut to 12 characters) that cannot be opened
// for reading; NULL buffer gives NULL.
char *pathname_temp_name(char *buffer);
