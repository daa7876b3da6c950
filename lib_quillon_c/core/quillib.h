// The utility runtime as one library: its start and stop in a fixed stage
// order (with the undo of a failed start), the start-up parameter record the
// embedding program applies once before the start, and the library module's
// small services (bank re-installation after fork, PCRE allocation hooks,
// version and banner texts, cache-aging names).
//
// Start and stop run in one thread while no other thread uses the library;
// the applied parameters are written only then and read without a lock.
//
// Stages of quillib_init, in order; a failure at stage n undoes the stages
// before n, newest first (quillib_finalise_from(n)); the object table, the
// random source and the PCRE hooks are never undone. The platform's own
// stages come first (none on POSIX, Winsock on Windows) and are undone
// last, so on Windows every number below is one higher:
//   1 memory-use banks and the huge-page allocator   7 random signature source
//   2 error-stack package                            8 compression header
//   3 file package                                   9 PCRE allocator hooks
//   4 mutex package                                 10 failure points
//   5 object-type table                             11 huge pool
//   6 thread package                                12 secure sockets (result ignored)
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/rope.h"

enum : uint32_t {
  PARAM_MAGIC1 = 0xD74D28C0u,
  PARAM_MAGIC2 = 0xB04E4205u,
  PARAM_MAGIC1_FREED = 0x28B2D73Fu,
  PARAM_MAGIC2_FREED = 0x4FB1BDFAu,
};

// The library's stages as numbered without platform stages; the number a
// stage has on this platform is quillib_stage_number(stage).
enum {
  QUILLIB_STAGE_BANKS = 1,
  QUILLIB_STAGE_ERRSTACK = 2,
  QUILLIB_STAGE_FILES = 3,
  QUILLIB_STAGE_MUTEX = 4,
  QUILLIB_STAGE_OBJECT_TABLE = 5,
  QUILLIB_STAGE_THREADS = 6,
  QUILLIB_STAGE_RANDOM = 7,
  QUILLIB_STAGE_COMPRESS_HEADER = 8,
  QUILLIB_STAGE_PCRE = 9,
  QUILLIB_STAGE_FAILURE_POINTS = 10,
  QUILLIB_STAGE_HUGE_POOL = 11,
  QUILLIB_STAGE_SECURE_SOCKETS = 12,
  QUILLIB_STAGE_ALL = 13,  // one past the last: finalising from it undoes every stage
};

struct param_t {
  uint32_t magic1;
  uint8_t unbuffered_files;
  uint64_t numeric_setting;
  const char *settings_file;
  const char *program_name;
  const char *second_identifier;
  const char *role;
  const char *role_capitalised;
  uint64_t version;        // packed version
  const char *revision;
  uint32_t release_date;   // packed date (datetime_t)
  const char *extra_text;
  const char *build_kind;
  uint64_t line_width;
  uint8_t version_separator;
  const char *product_file;
  uint32_t magic2;
};

// Start and stop.
bool quillib_init(void);
bool quillib_finalise(void);  // quillib_finalise_from(quillib_stage_number(QUILLIB_STAGE_ALL))
void quillib_finalise_from(int stage);  // stage: the number on this platform
// The number a library stage has on this platform: the platform's own
// stages (POSIX none, Windows one) come first.
int quillib_stage_number(int library_stage);

// Test seam (stages by their number on this platform): called with
// (stage, false) before a stage starts (false makes
// that stage fail) and with (stage, true) before a stage's finaliser runs.
typedef bool (*quillib_stage_hook_t)(int stage, bool finalising);
void quillib_set_stage_hook(quillib_stage_hook_t hook);

// Start-up parameters.
void startup_params_init(param_t *record);  // null ignored
// Applied only for a valid record and only the first time in the process.
void startup_params_set(const param_t *record);
void startup_params_finalise(param_t *record);
void startup_params_version_text(rope_t *rope);
rope_t *startup_params_banner(bool underline);

// The applied values (defaults until startup_params_set).
const char *startup_params_program_name(void);
const char *startup_params_second_identifier(void);
const char *startup_params_role(void);
const char *startup_params_role_capitalised(void);
const char *startup_params_settings_file(void);
const char *startup_params_product_file(void);
const char *startup_params_build_kind(void);
const char *startup_params_extra_text(void);
uint64_t startup_params_numeric_setting(void);
uint64_t startup_params_line_width(void);
bool startup_params_unbuffered_files(void);

// Library module services.
const char *quillib_version(void);  // "1.0"
const char *quillib_banner(void);   // begins "Quillib DLL V1.0"
bool quillib_set_banks(void);
void quillib_prefork(void);
void quillib_set_pcre_allocator(void);
// "LRU" 0, "LFU" 1, "None" 2 (any letter case), anything else 3.
int cache_aging_from_name(const char *name);
