// Object magic pairs, check strengths and the object-type table.
//
// Every library record begins with a 32-bit MAG1 and ends with a 32-bit MAG2
// of its type; every accessor checks them first and finalising overwrites
// them. Checks that can look deeper take a check strength. At library start
// each type is registered by MAG1 and display name so that reports can name
// objects found in memory. The table is written only while the library starts
// or stops (one thread) and read without lock afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  CHECK_QUICK = 0x31EC0A15u,   // the magics only
  CHECK_MEDIUM = 0x31EC0A16u,  // also the record's own fields and counts
  CHECK_DEEP = 0x31EC0A17u,    // also everything the record holds
};

// MAG1 of the runtime's core types.
enum : uint32_t {
  OT_MAGIC_ARRAY = 0xB3B8435Fu,
  OT_MAGIC_CONDITION = 0xD532E5B3u,
  OT_MAGIC_ERROR_STACK = 0xBBF97D80u,
  OT_MAGIC_EXCEPTION = 0xFB8A5D30u,
  OT_MAGIC_EXCEPTION_STATE = 0xBCE321ACu,
  OT_MAGIC_HASH_TABLE = 0x904571A3u,
  OT_MAGIC_HUGE_POOL = 0xFBFF585Bu,
  OT_MAGIC_LOG = 0xFFD0C5F3u,
  OT_MAGIC_MEM_SLAB = 0x669691F3u,
  OT_MAGIC_THREAD = 0x45DFE1B3u,
  OT_MAGIC_MUTEX = 0xBBF47218u,
  OT_MAGIC_MUTEX_POOL = 0xE29881BFu,
  OT_MAGIC_MUTEX_SHARED = 0xF5DD92C7u,
  OT_MAGIC_MUTEX_SPACE = 0xC04122AFu,
  OT_MAGIC_MUTEX_VARIABLE = 0xAC35CFB1u,
  OT_MAGIC_OBJECT_POOL = 0x54A9C21Fu,
  OT_MAGIC_PARAM = 0xD74D28C0u,
  OT_MAGIC_ROPE = 0xA2B59D1Fu,
  OT_MAGIC_SHARED_MEMORY = 0xD68690F4u,
  OT_MAGIC_THREAD_KEY = 0xD4BFAD78u,
  OT_MAGIC_DIRREAD = 0x2691u,
  OT_MAGIC_SIGNATURE = 0x0B7Fu,
  OT_MAGIC_TIMEOUT_QUEUE = 0x6529u,
};

enum { OT_CAPACITY = 1024 };

// Writes a description of one object into a report text of size bytes
// (appending after what the text already holds).
typedef void (*ot_dump_fn)(const void *object, char *text, size_t size);

struct root_bank_t;

// Registers a type; a magic already present only raises the repeat count; a
// full table asserts "ot_add: Object table is full." and ignores the type.
void ot_add(uint32_t magic, const char *name, ot_dump_fn dump);
// The count; asserts "ot_chk: Overfull." at 1,024 or more.
size_t ot_chk(void);
bool ot_is_empty(void);
// Index of the entry with that magic, or -1.
long ot_find(uint32_t magic);
// The display name of a registered magic, or null.
const char *ot_name(uint32_t magic);
// False when index is not below the count; the name goes into text with
// "%s" ("[NULL]" for a null name).
bool ot_get_entry(size_t index, uint32_t *magic, char *text, size_t size);
uint64_t ot_duplicates(void);
void ot_clear(void);
// Describes the bank's blocks into text (nothing with the thin allocator).
void ot_dmp(root_bank_t *bank, char *text, size_t size);
// Registers the library's types in their fixed order.
void ot_register_library_types(void);
