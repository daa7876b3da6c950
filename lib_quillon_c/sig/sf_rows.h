// Accessors of the signature rows, one per row module; the registry
// (signature.cc) maps ids to them. Every row is static constant data except
// the crc32c row, whose block entry is chosen at its first lookup.
#pragma once

#include <cstdint>

struct signature_table_t;

const signature_table_t *sf_adler_table(void);
const signature_table_t *sf_crc32_table(void);
const signature_table_t *sf_crc32c_table(void);
const signature_table_t *sf_collision_table(void);
const signature_table_t *sf_partial_collision_table(void);
const signature_table_t *sf_fletcher_table(void);
const signature_table_t *sf_ipc_table(void);
const signature_table_t *sf_len_table(void);
const signature_table_t *sf_md2_table(void);
const signature_table_t *sf_md4_table(void);
const signature_table_t *sf_playback_md5_table(void);
const signature_table_t *sf_random_table(void);
const signature_table_t *sf_chkqz1_table(void);
// ids 14, 15, 25; another id asserts "Signature %d is not a SHA variant."
const signature_table_t *sf_sha_table(uint32_t id);
// ids 16..19; another id asserts "Invalid case %d."
const signature_table_t *sf_snefru_table(uint32_t id);
// ids 20..22; another id asserts "Invalid case %d."
const signature_table_t *sf_sum_table(uint32_t id);
const signature_table_t *sf_tiger192_table(void);
const signature_table_t *sf_tiger160_table(void);
// The SHA-256 row (id 25), reached through sf_sha_table.
const signature_table_t *sf_sha256_table(void);
