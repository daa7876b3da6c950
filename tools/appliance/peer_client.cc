// The appliance as a client of its peer (see peer_client.h).
#include "tools/appliance/peer_client.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>

#include "lib/dm.h"
#include "lib/lib_err.h"
#include "lib/stdmsg.h"
#include "tools/appliance/ost_dispatch.h"

namespace {

// Only errors of the data-mover client reach the appliance's output.
void peer_log(void *, int32_t level, const char *, int32_t, const char *fmt, ...) {
  if (level > STDMSG_ERROR) return;
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "ost-appliance: peer: ");
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

const int kNoPeer = OST_APPL_STATUS(19);  // network error

}  // namespace

// A flush error is dropped here, so a caller that must know the data arrived calls close() itself
// and checks its result.
peer_file::~peer_file() { close(); }

int peer_file::open(const appliance_opts &opts, const std::string &server, const std::string &lsu,
                    const std::string &image_file, bool create) {
  // Lets the object be reused without leaking an earlier file or session; the result of that close
  // is not reported.
  close();
  int err = 0;
  dc_ = dm_session(opts.peer.c_str(), opts.dm_port, nullptr, peer_log, STDMSG_ERROR, 0, 1,
                   nullptr, 0, 0, &err);
  // A null session with err still 0 must not read as success.
  if (!dc_) return err ? err : DM_ERR_UNKNOWN;
  // Server s1, peer p1, lsu l1 and image file a.img give s1_p1/l1/a.img.
  std::string name = server + "_" + opts.peer + "/" + lsu + "/" + image_file;
  df_ = dm_open(dc_, name.c_str(), O_RDWR | (create ? O_CREAT : 0), &err);
  if (!df_) {
    close();
    return err ? err : DM_ERR_UNKNOWN;
  }
  return 0;
}

int peer_file::write(const void *buf, uint64_t off, uint32_t len) {
  const unsigned char *p = static_cast<const unsigned char *>(buf);
  uint32_t done = 0;
  while (done < len) {
    // A short write continues where it stopped: if 60 of 100 bytes are taken, the next call sends
    // 40 from p + 60 at off + 60.
    int rc = dm_write(df_, p + done, off + done, static_cast<int32_t>(len - done));
    if (rc < 0) return rc;
    // No progress counts as failure, or the loop might never end.
    if (rc == 0) return DM_ERR_UNKNOWN;
    done += static_cast<uint32_t>(rc);
  }
  return 0;
}

// The file goes before the session it was opened on. The first failure of synchronise or close is
// returned, and with both pointers cleared a second call does nothing and returns 0.
int peer_file::close() {
  int rc = 0;
  if (df_) {
    rc = dm_synchronize(df_);
    // A failed synchronise has released the file already.
    if (rc == 0) rc = dm_close(df_);
    df_ = nullptr;
  }
  if (dc_) {
    dm_shutdown(dc_);
    dc_ = nullptr;
  }
  return rc;
}

peer_images::~peer_images() {
  if (conn_) ostFreeConnection(conn_);
}

int peer_images::connect(const appliance_opts &opts) {
  conn_ = ostAllocConnection(ostdMsgHandlerTable);
  if (!conn_) return OST_APPL_STATUS(2);
  std::string addr = opts.peer;
  // On failure conn_ stays allocated and the destructor frees it.
  if (ostConnect(conn_, &addr[0], static_cast<unsigned long>(opts.ost_port)) != OST_LIB_OK)
    return kNoPeer;
  return 0;
}

// Sends one request; the reply's status (and handle, for the messages that
// answer one).
int peer_images::status_of(ost_message msg, void *req, uint64_t *handle) {
  void *rep = nullptr;
  if (ostSendRequest(conn_, msg, OST_STS_OK, req, &rep) != OST_LIB_OK) return kNoPeer;
  int status = rep ? static_cast<ost_status_reply *>(rep)->status : ostLastReplyStatus(conn_);
  // Stored whatever the status, so callers check that first. Only create and open_for_write pass a
  // pointer here, since the cast needs a reply laid out as ost_handle_reply.
  if (rep && handle) *handle = static_cast<ost_handle_reply *>(rep)->handle;
  if (rep) ostFreeReplyRecord(ostdMsgHandlerTable, msg, rep);
  return status;
}

int peer_images::create(const char *lsu, const ost_image_def &def, uint64_t *handle) {
  ost_image_req req{const_cast<char *>(lsu), def, 0};
  return status_of(OST_CREATE_IMAGE, &req, handle);
}

int peer_images::open_for_write(const char *lsu, const ost_image_def &def, uint64_t *handle) {
  ost_image_req req{const_cast<char *>(lsu), def, 2};
  return status_of(OST_OPEN_IMAGE, &req, handle);
}

int peer_images::hold_tag(uint64_t handle, const std::string &tag_hex) {
  std::string tag = tag_hex;
  ost_zavo_tag_req req{handle, &tag[0]};
  return status_of(OST_ZAVO_HOLD_TAG, &req, nullptr);
}

int peer_images::set_extent(uint64_t handle, uint64_t offset, uint64_t length, uint64_t tag_offset,
                            const std::string &tag_hex) {
  std::string tag = tag_hex;
  ost_zavo_set_extent_req req = {};
  req.u64_a = handle;
  req.u64_b = offset;
  req.tag = &tag[0];
  // The values go in as tag offset then length, the reverse of the parameter order: offset 4096,
  // length 512 and tag offset 0 give u64_b 4096 and values {0, 512}.
  req.values[0] = tag_offset;
  req.values[1] = length;
  return status_of(OST_ZAVO_SET_EXTENT, &req, nullptr);
}

int peer_images::close_image(uint64_t handle, bool complete) {
  ost_close_image_req req{handle, complete ? 1 : 0};
  return status_of(OST_CLOSE_IMAGE, &req, nullptr);
}

int peer_images::remove(const char *lsu, const ost_image_def &def) {
  ost_image_req req{const_cast<char *>(lsu), def, 0};
  return status_of(OST_DELETE_IMAGE, &req, nullptr);
}
