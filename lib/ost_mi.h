// Message-interface client: carries one XDR-encoded ost request at a time to
// the appliance's message-interface service over xcomm and returns the reply
// bytes.  A session belongs to one ost connection and is used by one thread
// at a time.
#ifndef ORVIK_LIB_OST_MI_H
#define ORVIK_LIB_OST_MI_H

#include "lib/stdmsg.h"

typedef struct ost_mi_client ost_mi_client_t;

// Creates and starts a session to host:port (port 0: the service
// "ost_mi_client"); *errp receives 0 or a negative library code (-729 when
// the connection is refused).
ost_mi_client_t* ost_mi_session(const char* host, int port, void* log_cookie, dm_log_fn_t log_fn,
                                int debug_level, int reconnect, const char* cert_dir, int tls,
                                int use_poll, int* errp);
// One exchange: 0, the reply status, or a negative library code.
int ost_mi_xdr_req(ost_mi_client_t* ostc, const void* req, int req_len, void* reply, int reply_len);
int ost_mi_ping_req(ost_mi_client_t* ostc, const void* req, int req_len, void* reply, int reply_len);
void ost_mi_shutdown(ost_mi_client_t* ostc);

#endif
