// LSU operations: list the logical storage units of a server, read their
// properties (v9 and v11 forms), label them and read their replication
// partners.  Each is one or a few ost messages on the server handle's
// connection.
//
// Callers may rely on: an LSU list handle counts as an open handle from a
// successful open until a successful close (a failed close leaves it open
// and usable); the replication entries stored never exceed the counts given.
#ifndef PLUGIN_PGNLSU_H
#define PLUGIN_PGNLSU_H

#include <stdint.h>

#include "plugin/stspi_api.h"

struct OstServerHandle;

struct OstLsuListHandle {
  OstServerHandle *server;
  uint64_t list_id;  // the appliance's
};

int pgn_open_lsu_list(OstServerHandle *sh, const PgnLsuInfo *lsuDef, OstLsuListHandle **out);
int pgn_list_lsu(OstLsuListHandle *list, PgnLsuName *name);
int pgn_close_lsu_list(OstLsuListHandle *list);
int pgn_get_lsu_prop_byname(const PgnLsu *lsu, PgnLsuProp *prop);
int pgn_get_lsu_prop_byname_v11(const PgnLsu *lsu, PgnLsuPropV11 *prop);
int pgn_label_lsu(const PgnLsu *lsu, const char *label);
int pgn_get_lsu_replication_prop_v11(const PgnLsu *lsu, uint32_t ntargets,
                                     PgnLsuReplEntry *targets, uint32_t nsources,
                                     PgnLsuReplEntry *sources);

// The host session behind a list, null for a null list.
PgnSession *pgnLsuListServerName(const OstLsuListHandle *list);

#endif  // PLUGIN_PGNLSU_H
