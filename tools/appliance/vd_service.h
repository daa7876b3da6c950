// The Vuridodid service's half of the appliance's own copies: a BLOB of
// one of its stores sent to the peer appliance's service by the replicate
// transaction's send, under the rule a client's request meets: BNP4, or
// BNP3's stored-BLOB send when either side withholds BNP4.
//
// --peer-vd FILE names the peer's side (refused when others may read it;
// the secret is never logged nor echoed). Lines, "#" for comments:
//   vserver ID          the peer's virtual server the BLOBs go to
//   address HOST:PORT   its service (default: --peer's host, port 1062)
//   method NAME         the credential's security method ("None" default)
//   secret TEXT         its password
// The virtual server whose store holds the BLOB must allow replication
// ("replicate yes") to that address ("peers HOST:PORT").
#ifndef ORVIK_TOOLS_APPLIANCE_VD_SERVICE_H
#define ORVIK_TOOLS_APPLIANCE_VD_SERVICE_H

#include <cstdint>
#include <string>

#include "tools/appliance/appliance.h"

// What one BLOB's send cost.
struct vd_sent {
  std::string protocol;     // "BNP4" or "BNP3"
  uint64_t link_bytes = 0;  // written on the link to the peer
  uint64_t data_bytes = 0;  // blocklet data among them
};

// Sends the BLOB of tag_hex (vd_tag_text_valid) to the peer; *target_hex
// its tag there. 0, or an appliance status: OST_APPL_UNSUPPORTED when no
// --peer-vd is given, no virtual server holding the BLOB may replicate to
// the peer, or this side offers neither BNP4 nor BNP3; 13 no store has
// the BLOB; 19 the peer failed; 17 otherwise.
// *why says which.
int vd_service_replicate(const appliance_opts &opts, const std::string &tag_hex,
                         std::string *target_hex, vd_sent *sent, std::string *why);

#endif
