// hash_table: open addressing, linear probing, backward-shift delete.
//
// Invariant after every operation: count < limit <= capacity (one slot is
// always empty), and every entry is reached from its home slot through
// occupied slots only.  The bytes of an empty slot have no meaning.
#include "lib_quillon_c/text/hash_table.h"

#include <math.h>
#include <string.h>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"


// A fixed-size bit set in 64-bit words, one allocation with its header.
struct hash_bits_t {
  // Equals the table's capacity; place() takes its slot count from here, which lets rehash() fill
  // new storage before the table points to it.
  uint64_t nbits;
  uint64_t nbytes;  // bytes of words[]
  uint64_t words[1];
};

namespace {

// Rounds up to whole words, so 65 bits take 2 words. The memset makes each slot start out empty.
hash_bits_t *bits_new(uint64_t n) {
  uint64_t words = (n + 63) / 64;
  size_t size = offsetof(hash_bits_t, words) + (words ? words : 1) * sizeof(uint64_t);
  hash_bits_t *b = static_cast<hash_bits_t *>(mem_alloc(size));
  memset(b, 0, size);
  b->nbits = n;
  b->nbytes = words * sizeof(uint64_t);
  return b;
}

hash_bits_t *bits_dup(const hash_bits_t *src) {
  hash_bits_t *b = bits_new(src->nbits);
  memcpy(b->words, src->words, src->nbytes);
  return b;
}

uint64_t bits_memory(const hash_bits_t *b) {
  return offsetof(hash_bits_t, words) + b->nbytes;
}

bool bit_test(const hash_bits_t *b, uint64_t i) { return (b->words[i / 64] >> (i % 64)) & 1u; }
// The one must be 64 bits wide, because shifting a plain int by up to 63 would be undefined.
void bit_set(hash_bits_t *b, uint64_t i) { b->words[i / 64] |= uint64_t(1) << (i % 64); }
void bit_clear(hash_bits_t *b, uint64_t i) { b->words[i / 64] &= ~(uint64_t(1) << (i % 64)); }

// floor(0.75 * c) + 1 without floating point.
uint64_t limit_for(uint64_t c) { return (c / 4) * 3 + ((c % 4) * 3) / 4 + 1; }

// ceil(n / 0.75) in double precision; n + 1 when that gives n (n = 0).
uint64_t capacity_for(uint64_t n) {
  uint64_t c = static_cast<uint64_t>(ceil(static_cast<double>(n) / 0.75));
  return c == n ? n + 1 : c;
}

unsigned char *slot(const array_t *slots, uint64_t s) {
  return static_cast<unsigned char *>(array_data(slots)) + s * array_element_size(slots);
}

uint64_t next_slot(uint64_t s, uint64_t n) { return s + 1 == n ? 0 : s + 1; }

enum place_result { PLACE_ADDED, PLACE_PRESENT };

// The common step of every insert and of the rehash.
place_result place(const hash_table_t *t, array_t *slots, hash_bits_t *bits, const void *key,
                   const void *value, bool overwrite) {
  uint64_t n = bits->nbits;
  uint64_t s = hash_table_home_slot(key, n);
  for (uint64_t visited = 0; n > 0;) {
    unsigned char *e = slot(slots, s);
    if (!bit_test(bits, s)) {
      bit_set(bits, s);
      memcpy(e, key, t->key_size);
      if (t->value_size != 0) memcpy(e + t->key_size, value, t->value_size);
      return PLACE_ADDED;
    }
    if (memcmp(e, key, t->key_size) == 0) {
      // The caller may pass a pointer to this entry's own value, so the copy has to allow overlap.
      if (t->value_size != 0 && overwrite) memmove(e + t->key_size, value, t->value_size);
      return PLACE_PRESENT;
    }
    if (++visited == n) break;
    s = next_slot(s, n);
  }
  RS_FAIL("Hash table is full.");
  return PLACE_ADDED;
}

// Home slots depend on the capacity, so entries are placed anew rather than copied across. The old
// storage is freed only after the loop, since e points into it. The count does not change.
void rehash(hash_table_t *t, uint64_t c) {
  array_t *slots = array_new_with_count(t->entry_size, c);
  hash_bits_t *bits = bits_new(c);
  for (uint64_t s = 0; s < t->capacity; s++) {
    if (!bit_test(t->occupied, s)) continue;
    const unsigned char *e = slot(t->slots, s);
    if (place(t, slots, bits, e, e + t->key_size, true) == PLACE_PRESENT)
      RS_FAIL("Found duplicate mapping!");
  }
  array_free(t->slots);
  mem_free(t->occupied);
  t->slots = slots;
  t->occupied = bits;
  t->capacity = c;
  t->limit = limit_for(c);
}

// Growing right after the insert restores count < limit, which leaves an empty slot for the next
// one. With capacity 4 the limit is 4, so the fourth entry doubles the table to 8 slots with limit
// 7.
void added(hash_table_t *t) {
  t->count++;
  if (t->count >= t->limit) rehash(t, t->capacity * 2);
}

// Slot holding key, or capacity when absent.
uint64_t locate(const hash_table_t *t, const void *key, bool report_full) {
  uint64_t s = hash_table_home_slot(key, t->capacity);
  for (uint64_t probes = 0; probes < t->capacity; probes++) {
    if (!bit_test(t->occupied, s)) return t->capacity;
    if (memcmp(slot(t->slots, s), key, t->key_size) == 0) return s;
    s = next_slot(s, t->capacity);
  }
  if (report_full) RS_FAIL("Hash table is full.");
  return t->capacity;
}

// Backward-shift delete; *examined tells whether an occupied slot followed.
bool delete_key(hash_table_t *t, const void *key, bool *examined) {
  *examined = false;
  uint64_t found = locate(t, key, false);
  if (found == t->capacity) return false;
  uint64_t n = t->capacity;
  bit_clear(t->occupied, found);
  uint64_t hole = found;
  uint64_t s = found;
  for (uint64_t step = 0; step < n; step++) {
    s = next_slot(s, n);
    if (!bit_test(t->occupied, s)) break;
    *examined = true;
    uint64_t h = hash_table_home_slot(slot(t->slots, s), n);
    uint64_t a = next_slot(hole, n);
    // An entry may stay if its home lies in the circular range from a to s, because probing then
    // never crosses the hole. With 8 slots, hole 6 and s = 1, a is 7: home 0 stays, while home 6
    // moves into the hole.
    bool stays = a <= s ? (a <= h && h <= s) : (h >= a || h <= s);
    if (stays) continue;
    memcpy(slot(t->slots, hole), slot(t->slots, s), t->entry_size);
    bit_set(t->occupied, hole);
    bit_clear(t->occupied, s);
    // The moved entry leaves a new hole behind, so the scan goes on until an empty slot ends the
    // run.
    hole = s;
  }
  t->count--;
  return true;
}

}  // namespace

// Mixes the first four key bytes, then scales the 32-bit hash to 0..n-1 by multiplying instead of
// dividing: h = 0x80000000 with n = 10 gives slot 5. Changing this moves the home slots that
// stored entries rely on.
uint64_t hash_table_home_slot(const void *key, uint64_t n) {
  uint32_t k = en_load_be32(key);
  uint32_t h = (k << 15) + ~k;
  h ^= h >> 11;
  h *= 9u;
  h ^= h >> 5;
  h *= 1025u;
  h ^= h >> 16;
  return (uint64_t(h) * n) >> 32;
}

hash_table_t *hash_table_new(uint64_t n, uint64_t key_size, uint64_t value_size) {
  uint64_t c = capacity_for(n);
  // hash_table_home_slot() reads four bytes from the key.
  if (key_size < 4) RS_FAIL("Key size too small.");
  hash_table_t *t = static_cast<hash_table_t *>(mem_alloc(sizeof(hash_table_t)));
  t->magic1 = HASH_TABLE_MAGIC1;
  t->capacity = c;
  t->count = 0;
  t->limit = limit_for(c);
  t->entry_size = key_size + value_size;
  t->key_size = key_size;
  t->value_size = value_size;
  t->slots = array_new_with_count(t->entry_size, c);
  t->occupied = bits_new(c);
  t->magic2 = HASH_TABLE_MAGIC2;
  return t;
}

void hash_table_free(hash_table_t *table) {
  if (table == nullptr) return;
  table->magic1 = HASH_TABLE_MAGIC1_FREED;
  table->magic2 = HASH_TABLE_MAGIC2_FREED;
  array_free(table->slots);
  mem_free(table->occupied);
  mem_free(table);
}

// Returns true when the key was already there and its value was replaced, the opposite sense of
// hash_table_insert_if_absent().
bool hash_table_insert(hash_table_t *table, const void *key, const void *value) {
  if (place(table, table->slots, table->occupied, key, value, true) == PLACE_PRESENT) return true;
  added(table);
  return false;
}

bool hash_table_insert_if_absent(hash_table_t *table, const void *key, const void *value) {
  if (place(table, table->slots, table->occupied, key, value, false) == PLACE_PRESENT)
    return false;
  added(table);
  return true;
}

// Returns false when a new key would make the table grow; the entry is then taken out again. With
// capacity 4 and three entries, a fourth key is refused, but overwriting one of the three still
// succeeds.
bool hash_table_insert_no_grow(hash_table_t *table, const void *key, const void *value,
                               bool *existed) {
  bool present =
      place(table, table->slots, table->occupied, key, value, true) == PLACE_PRESENT;
  if (existed != nullptr) *existed = present;
  if (present) return true;
  table->count++;
  if (table->count < table->limit) return true;
  bool examined = false;
  if (!delete_key(table, key, &examined)) RS_FAIL("Where did the entry go?");
  return false;
}

// For a set the result only signals presence, as no value bytes follow the key.
void *hash_table_find(const hash_table_t *table, const void *key) {
  uint64_t s = locate(table, key, true);
  if (s == table->capacity) return nullptr;
  return slot(table->slots, s) + table->key_size;
}

bool hash_table_delete(hash_table_t *table, const void *key) {
  bool examined = false;
  return delete_key(table, key, &examined);
}

// Meant for the key that the iteration has just returned. Stepping back is harmless if nothing
// moved, because the slot is then empty and gets skipped.
bool hash_table_iter_delete(hash_table_t *table, const void *key, uint64_t *position) {
  bool examined = false;
  if (!delete_key(table, key, &examined)) return false;
  // Re-examine the slot just returned: an entry may have shifted into it.
  if (examined && position != nullptr && *position > 0) (*position)--;
  return true;
}

void hash_table_iter_init(const hash_table_t *table, uint64_t *position) { *position = 0; }

// Position holds the next slot to look at, so entries come in slot order, and a rehash during the
// walk makes it meaningless. Once at the capacity, further calls keep returning null.
void *hash_table_iter_next(const hash_table_t *table, uint64_t *position, void **value) {
  if (value != nullptr) *value = nullptr;
  for (uint64_t i = *position; i < table->capacity; i++) {
    if (!bit_test(table->occupied, i)) continue;
    *position = i + 1;
    unsigned char *e = slot(table->slots, i);
    if (value != nullptr && table->value_size != 0) *value = e + table->key_size;
    return e;
  }
  *position = table->capacity;
  return nullptr;
}

// Can shrink as well as grow, but never below what the present entries need.
void hash_table_resize(hash_table_t *table, uint64_t n) {
  uint64_t m = n > table->count ? n : table->count;
  uint64_t c = capacity_for(m);
  if (c != table->capacity) rehash(table, c);
}

uint64_t hash_table_count(const hash_table_t *table) { return table->count; }
uint64_t hash_table_key_size(const hash_table_t *table) { return table->key_size; }
uint64_t hash_table_value_size(const hash_table_t *table) { return table->value_size; }

uint64_t hash_table_footprint(const hash_table_t *table) {
  return array_footprint(table->slots) + bits_memory(table->occupied) + sizeof(hash_table_t);
}

// Clearing the occupancy bits is enough to empty the table; capacity and limit stay as they were.
void hash_table_clear(hash_table_t *table) {
  memset(table->occupied->words, 0, table->occupied->nbytes);
  table->count = 0;
}

hash_table_t *hash_table_dup(const hash_table_t *table) {
  // The struct copy brings over the sizes and marks, and also the source's two storage pointers,
  // which must be replaced so that the tables do not share them.
  hash_table_t *t = static_cast<hash_table_t *>(mem_alloc(sizeof(hash_table_t)));
  *t = *table;
  t->slots = array_dup(table->slots);
  t->occupied = bits_dup(table->occupied);
  return t;
}

void hash_table_assign(hash_table_t *dst, const hash_table_t *src) {
  if (dst == src) {
    RS_FAIL("Source and destination must be different.");
    return;
  }
  // Saved before the struct copy overwrites it, so that the destination keeps its own array.
  // Self-assignment is refused above because the bitmap is freed before the source's is
  // duplicated.
  array_t *slots = dst->slots;
  mem_free(dst->occupied);
  *dst = *src;
  dst->occupied = bits_dup(src->occupied);
  array_assign(slots, src->slots);
  dst->slots = slots;
}

array_t *hash_table_to_array(const hash_table_t *table) {
  array_t *keys = array_new_with_count(table->key_size, table->count);
  uint64_t copied = 0;
  for (uint64_t s = 0; s < table->capacity; s++) {
    if (!bit_test(table->occupied, s)) continue;
    // Checked before the copy, so a count that disagrees with the bitmap cannot push array_get()
    // past the last key.
    if (copied == table->count) {
      RS_FAIL("Too many entries in the hash table.");
      break;
    }
    memcpy(array_get(keys, copied++), slot(table->slots, s), table->key_size);
  }
  if (copied < table->count) RS_FAIL("Too few entries in the hash table.");
  return keys;
}
