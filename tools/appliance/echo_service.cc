// Echo service for the transport's tests: a request is answered with a
// response carrying the same body and tag; one-way messages (acknowledged or
// not) are sent back as the same type.
#include <string.h>

#include "lib/stdmsg.h"
#include "tools/appliance/appliance.h"

int echo_service_port(const appliance_opts &opts) { return opts.echo_port; }

namespace {

void echo_msg(xcomm_server *srv, xcomm_msg_t *in) {
  uint32_t len = xcomm_hdr_body_size(&in->hdr);
  xcomm_msg_t *out = xcomm_new_msg((int)len);
  if (out != nullptr) {
    if (len > 0) memcpy(out->sgl[0].iov_base, in->sgl[0].iov_base, len);
    out->hdr.type = in->hdr.type == XCOMM_MSG_REQ ? XCOMM_MSG_RSP : in->hdr.type;
    int rc = xcomm_server_reply(srv, in, out);
    if (rc != 0) {
      SM_WARNING("echo: reply failed - %s\n", lib_err_name(rc));
      xcomm_release_msg(out);
    }
  }
  xcomm_release_msg(in);
}

}  // namespace

int echo_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop) {
  xcomm_server srv;
  srv.opts = &opts;
  srv.on_msg = echo_msg;
  return xcomm_server_run(&srv, port, stop);
}
