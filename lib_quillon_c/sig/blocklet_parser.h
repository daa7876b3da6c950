// Partitioners: where a byte stream is cut into blocklets. Every
// implementation is one function answering numbered operations (identify,
// names, availability, context size, initialise, finalise, get and set the
// minimum, mean and maximum lengths, next cut); a static table lists them by
// partitioner id, and a blocklet_parser_t binds one implementation to its
// own zero-filled private context.
//
// Callers may rely on: blocklet_parser_parse returns at least 1 byte when
// given at least 1, never more than given, exactly what is given when that
// is at most the minimum, otherwise between the minimum and min(maximum,
// given); the end of the given data counts as a possible cut, so a caller
// that wants delivery-independent cuts hands over at least the maximum.
// Lengths outside what blocklet_parser_lengths_check accepts raise an
// assertion at the next cut and then cut at min(maximum, given).
//
// Misuse is an assertion; an unknown id or name is not (lookups return null
// or BLOCKLET_PARSER_ID_NONE). An object serves one thread at a time; the
// table and the functions are read-only and any thread may use them.
#pragma once

#include <cstdint>

enum : uint32_t {
  BLOCKLET_PARSER_OP_IDENTIFY = 691,
  BLOCKLET_PARSER_OP_NAME = 1166,
  BLOCKLET_PARSER_OP_VERSIONED_NAME = 1503,
  BLOCKLET_PARSER_OP_DESCRIPTION = 2188,
  BLOCKLET_PARSER_OP_AVAILABLE = 2436,
  BLOCKLET_PARSER_OP_CONTEXT_SIZE = 2695,
  BLOCKLET_PARSER_OP_INITIALISE = 3019,
  BLOCKLET_PARSER_OP_FINALISE = 3554,
  BLOCKLET_PARSER_OP_GET_MIN = 4017,
  BLOCKLET_PARSER_OP_GET_MEAN = 4437,
  BLOCKLET_PARSER_OP_GET_MAX = 5362,
  BLOCKLET_PARSER_OP_NEXT_CUT = 5691,
  BLOCKLET_PARSER_OP_SET_MIN = 7489,
  BLOCKLET_PARSER_OP_SET_MEAN = 8718,
  BLOCKLET_PARSER_OP_SET_MAX = 9328,
};

enum : uint32_t {
  BLOCKLET_PARSER_FUNCTION_MAGIC = 0xF59C711Du,
  BLOCKLET_PARSER_MAG1 = 0xB2471FC2u,
  BLOCKLET_PARSER_MAG2 = 0xC8542932u,
  BLOCKLET_PARSER_MAG1_DEAD = 0x4DB8E03Du,
  BLOCKLET_PARSER_MAG2_DEAD = 0x37ABD6CDu,
};

// Partitioner ids (setting BlockletParser); NONE answers "no such".
enum : uint32_t {
  BLOCKLET_PARSER_ID_FIXED = 0,
  BLOCKLET_PARSER_ID_FLEX5 = 5,
  BLOCKLET_PARSER_ID_MD5 = 6,
  BLOCKLET_PARSER_ID_PLAYBACK_FLEX5 = 7,
  BLOCKLET_PARSER_ID_NONE = 8,
};

// Server defaults of the length settings.
enum : uint64_t {
  BLOCKLET_PARSER_SERVER_MIN = 8192,
  BLOCKLET_PARSER_SERVER_MEAN = 16384,
  BLOCKLET_PARSER_SERVER_MAX = 32768,
};

// Bounds that blocklet_parser_lengths_check enforces.
enum : uint64_t {
  BLOCKLET_PARSER_LENGTH_FLOOR = 64,       // min, and the step from min to mean to max
  BLOCKLET_PARSER_FLEX5_MAX = 1048576,     // Flex5 and Playback_Flex5
  BLOCKLET_PARSER_MD5_MAX = 102400,        // MD5-02
};

// (operation, context, data, value) -> number, text pointer or 0.
typedef uint64_t (*blocklet_parser_function_t)(uint32_t operation, void *context,
                                                const void *data, uint64_t value);

struct blocklet_parser_table_row_t {
  blocklet_parser_function_t function;
  uint32_t id;
};

// Rows in lookup order, closed by {null, BLOCKLET_PARSER_ID_NONE}.
extern const blocklet_parser_table_row_t blocklet_parser_table[];

// One block aligned to 64 bytes; owns its context (aligned to 512).
struct blocklet_parser_t {
  uint32_t mag1;
  blocklet_parser_function_t function;
  void *context;
  uint32_t mag2;
};

// The first available row with this id; null for ids not in the table.
blocklet_parser_function_t blocklet_parser_lookup(uint32_t id);
bool blocklet_parser_available(blocklet_parser_function_t function);
// Id of the first row whose short name equals the text (any letter case);
// BLOCKLET_PARSER_ID_NONE when none does.
uint32_t blocklet_parser_id_by_name(const char *text);
// By short name (then as blocklet_parser_lookup), else by versioned name
// whether or not available; null when nothing matches.
blocklet_parser_function_t blocklet_parser_by_name(const char *text);

// The one check of a partitioner id and its lengths as a server sends them
// (Fixed uses only the mean as its length). Null when acceptable, else a
// static text saying what is wrong.
const char *blocklet_parser_lengths_check(uint32_t id, uint64_t min, uint64_t mean,
                                          uint64_t max);

blocklet_parser_t *blocklet_parser_new(blocklet_parser_function_t function);
void blocklet_parser_free(blocklet_parser_t *parser);
void blocklet_parser_check(const blocklet_parser_t *parser);

uint64_t blocklet_parser_min(blocklet_parser_t *parser);
uint64_t blocklet_parser_mean(blocklet_parser_t *parser);
uint64_t blocklet_parser_max(blocklet_parser_t *parser);
void blocklet_parser_set_min(blocklet_parser_t *parser, uint64_t value);
void blocklet_parser_set_mean(blocklet_parser_t *parser, uint64_t value);
void blocklet_parser_set_max(blocklet_parser_t *parser, uint64_t value);
const char *blocklet_parser_name(blocklet_parser_t *parser);
const char *blocklet_parser_versioned_name(blocklet_parser_t *parser);
const char *blocklet_parser_description(blocklet_parser_t *parser);

// Length of the blocklet that starts at data (see the contract above).
uint64_t blocklet_parser_parse(blocklet_parser_t *parser, const void *data, uint64_t length);

// Cut divisor D for a test that fires with probability 1/D past the
// minimum, giving the requested mean; the nearest prime.
uint64_t blocklet_parser_solve_divisor(uint64_t min, uint64_t mean, uint64_t max);

// The cut of an implementation whose lengths cannot be used:
// min(max, length), but at least 1 byte when any is given.
uint64_t blocklet_parser_fallback_cut(uint64_t max, uint64_t length);

// Text result of an operation (names, descriptions).
inline const char *blocklet_parser_text(uint64_t word) {
  return reinterpret_cast<const char *>(static_cast<uintptr_t>(word));
}
inline uint64_t blocklet_parser_word(const char *text) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text));
}
