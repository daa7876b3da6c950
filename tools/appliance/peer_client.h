// The appliance as a client of its peer (--peer ADDR): image files written
// through the peer's data-mover service, and the peer's image records made,
// closed and deleted over its ost record stream.  Both use the system's own
// client halves (the data mover and the ost connection), so bytes copied
// between appliances travel exactly as a plug-in's would.
//
// An object serves one copy in one thread; it closes what it opened when
// it goes.
#ifndef ORVIK_TOOLS_APPLIANCE_PEER_CLIENT_H
#define ORVIK_TOOLS_APPLIANCE_PEER_CLIENT_H

#include <stdint.h>

#include <string>

#include "plugin/comm.h"
#include "tools/appliance/appliance.h"

struct dm_client;
struct dm_file;

// One file on the peer, "<server>_<peer>/<lsu>/<name>.img" under its
// data-mover root.
class peer_file {
 public:
  peer_file() = default;
  ~peer_file();
  peer_file(const peer_file &) = delete;
  peer_file &operator=(const peer_file &) = delete;

  // 0 or a negative data-mover code.
  int open(const appliance_opts &opts, const std::string &server, const std::string &lsu,
           const std::string &image_file, bool create);
  // Writes all of buf at off: 0 or a negative code.
  int write(const void *buf, uint64_t off, uint32_t len);
  // Flushes and closes: 0 or a negative code.
  int close();

 private:
  dm_client *dc_ = nullptr;
  dm_file *df_ = nullptr;
};

// The peer's image records over its ost record stream.
class peer_images {
 public:
  peer_images() = default;
  ~peer_images();
  peer_images(const peer_images &) = delete;
  peer_images &operator=(const peer_images &) = delete;

  // 0, or an appliance status (the peer's answer, or a connection failure
  // as OST_APPL_STATUS(19)).
  int connect(const appliance_opts &opts);
  int create(const char *lsu, const ost_image_def &def, uint64_t *handle);
  // An image that exists, opened for write (one being made included).
  int open_for_write(const char *lsu, const ost_image_def &def, uint64_t *handle);
  int close_image(uint64_t handle, bool complete);
  // The deduplicated image's records: a hold of tag_hex, and an extent of
  // length bytes at offset that are the tag's BLOB from tag_offset.
  int hold_tag(uint64_t handle, const std::string &tag_hex);
  int set_extent(uint64_t handle, uint64_t offset, uint64_t length, uint64_t tag_offset,
                 const std::string &tag_hex);
  int remove(const char *lsu, const ost_image_def &def);

 private:
  int status_of(ost_message msg, void *req, uint64_t *handle);
  OstConnection *conn_ = nullptr;
};

#endif
