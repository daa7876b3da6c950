// Process-wide data-mover options: the transport's socket options, the
// page-digest switch and the read-ahead factor.  Set by the configuration
// reader, read by the transport and the data mover; plain values, no locks.
#ifndef ORVIK_LIB_DM_OPTS_H
#define ORVIK_LIB_DM_OPTS_H

#include <stdint.h>

// Socket option numbers (values are i32; -1 leaves the system's setting).
#define DM_OPT_RCVBUF   1  // SO_RCVBUF, default 5242880
#define DM_OPT_SNDBUF   2  // SO_SNDBUF, default 2097152
#define DM_OPT_NODELAY  3  // TCP_NODELAY, stored as 0/1
#define DM_OPT_KEEPIDLE 4  // TCP_KEEPIDLE
#define DM_OPT_KEEPCNT  5  // TCP_KEEPCNT
#define DM_OPT_KEEPINTVL 6 // TCP_KEEPINTVL
#define DM_OPT_COUNT    6

// Stores a socket option; val points to valsize bytes (must be 4).
// Returns 0 or DM_ERR_INVALID_LEN (bad size or option number).
int dm_set_opts(int32_t opt, const void *val, int32_t valsize);
// Copies the stored (not the system's) value out; same checks.
int dm_get_opts(int32_t opt, void *val, int32_t valsize);

// Page digests on/off (COMP_DATA_CHECKSUMS); setters return the value stored.
int32_t set_comp_data_chksums(int32_t on);
int32_t get_comp_data_chksums(void);
// Read-ahead factor (DMC_READ_AHEAD_SIZE_MB), default 16, 0 = off.
int32_t set_dm_client_read_ahead(int32_t factor);
int32_t get_dm_read_ahead_value(void);

#endif
