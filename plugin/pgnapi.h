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

#include "plugin/stspi_api.h"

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

// Server, LSU and event forwarders (host handles are opaque pointers).
int stspi_open_server(PgnSession *session, const char *serverName, const PgnCredential *cred,
                      const char *unused, void **server);
int stspi_open_target_server_v9(void *source, const char *serverName, const PgnCredential *cred,
                                const char *unused, void **server);
int stspi_close_server(void *server);
int stspi_get_server_prop(void *server, PgnServerInfo *info);
int stspi_get_server_prop_byname(PgnSession *session, const char *serverName, PgnServerInfo *info);
int stspi_ioctl_v9(void *server, int cmd, void *args);
int stspi_async_wait_v11(PgnSession *session, void *op, int block, PgnAsyncResult *result);
int stspi_async_cancel_v11(PgnSession *session, void *op);
int stspi_async_copy_image_v11(const PgnLsu *toLsu, const PgnImageDefV11 *toDef,
                               const PgnLsu *fromLsu, const PgnImageDefV11 *fromDef, void **op,
                               const char *imageset, int eventflags);
int stspi_open_lsu_list(void *server, const void *lsuDef, void **list);
int stspi_open_lsu_list_v11(void *server, const void *lsuDef, void **list);
int stspi_list_lsu(void *list, PgnLsuName *name);
int stspi_close_lsu_list(void *list);
int stspi_get_lsu_prop_byname(const PgnLsu *lsu, PgnLsuProp *prop);
int stspi_get_lsu_prop_byname_v11(const PgnLsu *lsu, PgnLsuPropV11 *prop);
int stspi_label_lsu(const PgnLsu *lsu, const char *label);
int stspi_get_lsu_replication_prop_v11(const PgnLsu *lsu, uint32_t ntargets,
                                       PgnLsuReplEntry *targets, uint32_t nsources,
                                       PgnLsuReplEntry *sources);
int stspi_open_evchannel(PgnSession *session, const char *serverName, const PgnCredential *cred,
                         int serverFlags, int pushA, int pushB, int flags, uint64_t seqno,
                         void **channel);
int stspi_close_evchannel(void **channel);
int stspi_get_event(void *channel, PgnEvent *event);
int stspi_delete_event(void *server, const PgnEvent *event);
int stspi_get_event_payload(void *server, void *payload, const PgnEvent *event);


// Image forwarders: the v10/v11 ones convert the host's image records.
int stspi_create_image(const PgnLsu *lsu, const PgnImageDefV11 *def, int flags, void **image);
int stspi_create_image_v9(const PgnLsu *lsu, const PgnImageDef *def, int flags, void **image);
int stspi_open_image(const PgnLsu *lsu, const PgnImageDefV11 *def, int mode, void **image);
int stspi_open_image_v9(const PgnLsu *lsu, const PgnImageDef *def, int mode, void **image);
int stspi_close_image(void *image, int complete);
int stspi_delete_image(const PgnLsu *lsu, const PgnImageDefV11 *def);
int stspi_delete_image_v9(const PgnLsu *lsu, const PgnImageDef *def);
int stspi_read_image(void *image, void *buf, uint64_t len, uint64_t off, uint64_t *done);
int stspi_write_image(void *image, void *, const void *buf, uint64_t len, uint64_t off,
                      uint64_t *done);
int stspi_get_image_prop(void *image, PgnImageInfoV11 *info);
int stspi_get_image_prop_v9(void *image, PgnImageInfo *info);
int stspi_get_image_prop_byname(const PgnLsu *lsu, const PgnImageDefV11 *def,
                                PgnImageInfoV11 *info);
int stspi_get_image_prop_byname_v9(const PgnLsu *lsu, const PgnImageDef *def, PgnImageInfo *info);
int stspi_open_image_list(const PgnLsu *lsu, int type, void **list);
int stspi_list_image(void *list, PgnImageDefV11 *def);
int stspi_list_image_v9(void *list, PgnImageDef *def);
int stspi_close_image_list(void *list);
int stspi_copy_extent(void *target, uint64_t toOffset, void *source, uint64_t fromOffset,
                      uint64_t length, int flags, uint64_t *copied);
int stspi_include_in_image(void *target, uint64_t toOffset, void *source, uint64_t fromOffset,
                           uint64_t length, uint64_t *included);
#endif  // PLUGIN_PGNAPI_H
