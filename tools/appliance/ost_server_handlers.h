// The appliance's answers to the server, LSU, event and alert messages: open
// and close server, version-dependent server data, the authentication
// attribute and digest check against --password, LSUs from --lsu
// NAME[:capacity] with labels and replication partners, an event queue fed
// by --event and by detached events the host adds, payloads in fragments,
// and administrator alerts recorded in the store's "alerts.log".  The
// replication partners of an LSU are the LSUs after it (targets) and before
// it (sources), all on the appliance's listen address.
//
// State is process-wide (every connection sees the same LSUs and events)
// and guarded by one mutex.  Handler rows go into the dispatcher's table.
#ifndef ORVIK_TOOLS_APPLIANCE_OST_SERVER_HANDLERS_H
#define ORVIK_TOOLS_APPLIANCE_OST_SERVER_HANDLERS_H

#include "tools/appliance/ost_dispatch.h"

#define OST_APPL_ALERTS_FILE "alerts.log"
// The store folder exported as the NAS share of each storage server.
#define OST_APPL_SHARES_DIR "shares"

int ost_on_open_server(ost_call *call);
int ost_on_close_server(ost_call *call);
int ost_on_get_server_prop(ost_call *call);
int ost_on_get_server_prop_byname(ost_call *call);
int ost_on_get_auth_attr(ost_call *call);
int ost_on_authenticate(ost_call *call);
int ost_on_get_server_config(ost_call *call);
int ost_on_translate_rep_ipaddr(ost_call *call);
int ost_on_autorep_register(ost_call *call);
int ost_on_open_lsu_list(ost_call *call);
int ost_on_list_lsu(ost_call *call);
int ost_on_close_lsu_list(ost_call *call);
int ost_on_get_lsu_prop(ost_call *call);
int ost_on_get_lsu_prop_v11(ost_call *call);
int ost_on_label_lsu(ost_call *call);
int ost_on_repl_open(ost_call *call);
int ost_on_repl_list(ost_call *call);
int ost_on_repl_close(ost_call *call);
int ost_on_get_event(ost_call *call);
int ost_on_get_event_payload(ost_call *call);
int ost_on_delete_event(ost_call *call);
int ost_on_add_detached_event(ost_call *call);
int ost_on_add_detached_event_contd(ost_call *call);
int ost_on_admin_alert(ost_call *call);

// Checks the server options (--lsu and --event specs); false with a
// message on stderr for a bad one.
bool ost_server_opts_valid(const appliance_opts &opts);

#endif
