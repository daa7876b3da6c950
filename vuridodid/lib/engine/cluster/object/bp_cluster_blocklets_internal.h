// Record-field access shared by the table and its image format; not for
// other callers. No checks: the index must be a record slot of the table.
#pragma once

#include <cstdint>

struct bp_cluster_blocklets_t;

// Little-endian field of 1 to 4 bytes.
uint64_t bp_cluster_blocklets_load_field(const uint8_t *at, uint32_t width);
uint32_t bp_cluster_blocklets_record_element_length(const bp_cluster_blocklets_t *table,
                                                    uint32_t index);
uint32_t bp_cluster_blocklets_record_data_length(const bp_cluster_blocklets_t *table,
                                                 uint32_t index);
uint32_t bp_cluster_blocklets_record_flags(const bp_cluster_blocklets_t *table, uint32_t index);
