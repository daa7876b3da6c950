// API version negotiation and the host's entry tables: the version table,
// the fill functions that write the host's API record, the three static
// tables (v9 41 slots, v10 44, v11 60) and the thin stspi_ forwarders in
// their slots.  A forwarder checks the host's pointers (null gives 2060001)
// and calls its pgn_ operation.
//
// Callers may rely on: the tables and the version table are complete before
// the host can call stspi_init (a load-time constructor fills them); the
// chosen version is written only by a fill function.
#ifndef PLUGIN_PGNAPI_H
#define PLUGIN_PGNAPI_H

#include <stdint.h>

#include "tools/host/ost_host_api.h"

struct PgnApiVersionRow {
  uint64_t version;
  void (*fill)(PgnApiRecord *api);
};
extern PgnApiVersionRow PgnApiVersion[3];  // 9, 10, 11 in that order

// The version the host and the plug-in speak: 9 until a fill function runs.
extern int32_t pgnChosenApiVersion;

extern PgnEntryFn pgnApiTableV9[PGN_API_V9_SLOTS];
extern PgnEntryFn pgnApiTableV10[PGN_API_V10_SLOTS];
extern PgnEntryFn pgnApiTableV11[PGN_API_V11_SLOTS];

void pgnInitApiV9(PgnApiRecord *api);
void pgnInitApiV10(PgnApiRecord *api);
void pgnInitApiV11(PgnApiRecord *api);

// Picks the highest version not above the host's master version and fills
// the record; 2060008 when the master version is below 9.
int pgnSelectApiVersion(uint64_t masterVersion, PgnApiRecord *api);

// Forwarders.
int stspi_claim(const char *serverName);
int stspi_terminate();
int stspi_read_image_meta_v9(void *image, void *buf, uint64_t len, uint64_t offset,
                             uint64_t *done);
int stspi_write_image_meta_v9(void *image, void *buf, uint64_t len, uint64_t offset,
                              uint64_t *done);

#endif  // PLUGIN_PGNAPI_H
