// hash_table: open-addressing hash table with linear probing over fixed-size
// keys and values, both copied in by value.
//
// Keys must be at least 4 bytes and already well distributed: only their
// first four bytes (big-endian) feed the hash; the whole key decides
// equality.  The table doubles when count reaches floor(0.75 * capacity) + 1
// and deletes by backward shift, so it holds no tombstones.  A table created
// for n entries accepts exactly n before it first grows.  With a value size of
// 0 the table is a set.  Pointers into the table (keys, values) are valid only
// until the next insert, delete, resize, assign or free.
// REQUIRES: external synchronisation; the table has no lock.
#ifndef ORVIK_LIB_QUILLON_C_HASH_TABLE_H
#define ORVIK_LIB_QUILLON_C_HASH_TABLE_H

#include <stdbool.h>
#include <stdint.h>

#include "lib_quillon_c/text/array.h"

#define HASH_TABLE_MAGIC1 0x904571A3u
#define HASH_TABLE_MAGIC2 0xDC14A4C7u
#define HASH_TABLE_MAGIC1_FREED 0x6FBA8E5Cu
#define HASH_TABLE_MAGIC2_FREED 0x23EB5B38u

struct hash_bits_t;  // occupancy bitmap, one bit per slot

struct hash_table_t {
  uint32_t magic1;
  uint64_t capacity;    // slots, at least 1
  uint64_t count;       // occupied slots
  uint64_t limit;       // floor(0.75 * capacity) + 1
  uint64_t entry_size;  // key size + value size
  uint64_t key_size;    // at least 4
  uint64_t value_size;  // 0 makes a set
  array_t *slots;       // capacity entries: key bytes then value bytes
  hash_bits_t *occupied;
  uint32_t magic2;
};

hash_table_t *hash_table_new(uint64_t n, uint64_t key_size, uint64_t value_size);
void hash_table_free(hash_table_t *table);
bool hash_table_insert(hash_table_t *table, const void *key, const void *value);
bool hash_table_insert_if_absent(hash_table_t *table, const void *key, const void *value);
bool hash_table_insert_no_grow(hash_table_t *table, const void *key, const void *value,
                               bool *existed);
void *hash_table_find(const hash_table_t *table, const void *key);
bool hash_table_delete(hash_table_t *table, const void *key);
bool hash_table_iter_delete(hash_table_t *table, const void *key, uint64_t *position);
void hash_table_iter_init(const hash_table_t *table, uint64_t *position);
void *hash_table_iter_next(const hash_table_t *table, uint64_t *position, void **value);
void hash_table_resize(hash_table_t *table, uint64_t n);
uint64_t hash_table_count(const hash_table_t *table);
uint64_t hash_table_key_size(const hash_table_t *table);
uint64_t hash_table_value_size(const hash_table_t *table);
uint64_t hash_table_footprint(const hash_table_t *table);
void hash_table_clear(hash_table_t *table);
hash_table_t *hash_table_dup(const hash_table_t *table);
void hash_table_assign(hash_table_t *dst, const hash_table_t *src);
array_t *hash_table_to_array(const hash_table_t *table);

// Home slot of a key in a table of n slots (exposed for tests and tools).
uint64_t hash_table_home_slot(const void *key, uint64_t n);

#endif
