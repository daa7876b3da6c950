// The test appliance: options, the service table and the xcomm server loop
// the xcomm-based services stand on.
//
// A service is one table entry: a name, how its port is chosen, and a run
// function that serves until the stop flag is raised.  Services run in their
// own threads; each owns its transport context.
#ifndef ORVIK_TOOLS_APPLIANCE_APPLIANCE_H
#define ORVIK_TOOLS_APPLIANCE_APPLIANCE_H

#include <sys/socket.h>

#include <atomic>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/xcomm.h"

struct vd_backend;  // tools/appliance/vd_backend.h

struct appliance_opts {
  std::string listen = "127.0.0.2";  // address every service binds to
  std::string store;                 // store directory
  int dm_port = 3095;                // data-mover service; 0: off
  long quota_mb = 0;                 // data-mover store quota, 0: none
  uint32_t dm_bsz = 262144;          // block size the data-mover service answers
  int echo_port = 0;                 // 0: no echo service
  long drop_after = 0;               // cut a connection after every N messages
  int reconnect_timeout = 60;        // seconds a cut connection may be resumed
  std::string tls_dir;               // certificate directory: xcomm services offer TLS
  std::atomic<int> *ready = nullptr; // services count themselves in once listening
  std::atomic<long> *msgs_made = nullptr;  // tests: large message buffers allocated
  int ost_port = 10001;               // ost record stream; 0: off
  int mi_port = 10002;                // ost message interface; 0: off
  bool refuse_mi = false;             // leave the message-interface port closed
  int protocol = 6;                   // protocol word answered to OST_GET_VERSION
  std::string password;               // the digest is checked against it
  std::vector<std::string> lsus;      // --lsu NAME[:capacity], in order
  std::vector<std::string> events;    // --event EVENT, queued at start
  int payload_chunk = 4;              // fragments per payload reply (0: none)
  bool alerts_disabled = false;       // answer admin alerts with "disabled"
  std::string peer;                   // the appliance copies are sent to
  std::string peer_vd;                // where its deduplicated copies' BLOBs go (vd_service.h)
  long busy_copies = 0;               // answer "no replication stream" this often
  long copy_delay_ms = 0;             // pause of an async copy after every MiB
  int vd_port = 1062;                 // Vuridodid service; 0: off
  std::string vd_vservers;            // its virtual servers (vd_service.cc)
  std::string vd_config;              // or a server configuration file
  std::string vd_differencing;       // protocols offered, over the file's
  std::string vd_shm_prefix = "/vd-";  // shared-memory segment names it maps
  std::vector<std::pair<int, long long>> vd_settings;  // ID=VALUE over every store's
  // The stores' back end: "engine", optionally with a predefined settings
  // set for new stores ("engine:small"), or "simple" (tools/store).
  std::string vd_backend_name = "engine";
  bool vd_verify_at_open = false;     // a depth-127 verify of each store after its recovery
  // Settings of the engine stores made here when --vd-backend names no set
  // (--vd-setting still goes over them): cluster bodies (23) and the cluster
  // write queue (27) twice the engine's, so that a first backup of data that
  // does not shrink keeps one disk busier; on the test machine's disk it ran
  // about a fifth faster.
  std::vector<std::pair<int, long long>> vd_store_defaults = {{23, 16ll << 20}, {27, 80ll << 20}};
  struct vd_backend *backend = nullptr;      // the one back end the services share (main makes it)
  // Deduplicating image paths offered in create and open replies: "off"
  // (the data mover only), "zavo" (the whole stream to port 1062) or
  // "loxen" (client-side deduplication where the plug-in asks for it, the
  // zavo server path otherwise).
  std::string dedup = "off";
  uint32_t dedup_cipher = 0;          // type bits answered with ENCRYPTION (0x4, 0x8, 0x20)
  // Server configuration word: bytes per BLOB. Each BLOB's finish syncs the
  // store and drains the client's pipeline, so fewer, larger BLOBs pay that less.
  uint64_t max_blob = 256ull << 20;
  std::string vd_sml_config, vd_sml_interfaces;  // its SML link and interface texts
  int vd_sml_port = -1;                         // its SML listener's port; -1: the default
  long long vd_cut_after = 0;         // each connection cut after this many link bytes; 0: never
};

struct appliance_service {
  const char *name;
  // Port to serve on for these options; 0 leaves the service off.
  int (*port)(const appliance_opts &opts);
  // Serves until *stop; returns 0 or a negative code.
  int (*run)(const appliance_opts &opts, int port, const std::atomic<bool> *stop);
  // Why the last run failed, on one line, or empty (null: the code says
  // all there is).
  std::string (*failure)();
};

// Serves a data-mover read of the file at path from elsewhere (the BLOBs of
// a deduplicated image): false leaves the read to the file.  Set by the
// deduplicating image handlers when they are linked in.
typedef bool (*dm_service_read_fn)(const appliance_opts &opts, const std::string &path,
                                   uint64_t off, uint8_t *out, uint32_t n, uint32_t *got,
                                   int *status);
extern dm_service_read_fn dm_service_read_hook;

// ---- xcomm server loop shared by the xcomm services ----
struct xcomm_server;
// Called for every completed message the server claims; the handler owns it.
typedef void (*xcomm_server_msg_fn)(xcomm_server *srv, xcomm_msg_t *msg);

struct xcomm_server {
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  const appliance_opts *opts = nullptr;
  xcomm_server_msg_fn on_msg = nullptr;
  void *user = nullptr;
  int peek_sz = XCOMM_HDR_SIZE;
  int use_poll = 0;
  std::atomic<long> received{0};  // data messages handed to on_msg
  std::atomic<long> drops{0};     // connections cut by drop_after
  // Unacknowledged messages sent: the transport lets go of them once written.
  std::list<xcomm_msg_t *> noack_sent;
  // Message buffers of big_body bytes kept for reuse (0: none are kept):
  // bodies above k_pool_min take one of them instead of a fresh allocation.
  uint32_t big_body = 0;
  std::vector<xcomm_msg_t *> spare;
  std::unordered_set<xcomm_msg_t *> pooled;  // every buffer of the pool
  long big_made = 0;                         // pool buffers allocated
  // A service that does its work on a thread of its own.  settle sends
  // what that thread has finished (waiting a little for the next when
  // block is set and nothing is finished yet) and says whether work is
  // still out; the loop then looks at its sockets without sleeping.
  // on_close hears of every connection the transport let go of.  Both run
  // on the loop's thread.
  bool (*settle)(xcomm_server *srv, bool block) = nullptr;
  void (*on_close)(xcomm_server *srv, xcomm_fd_t *fd) = nullptr;
};

// Binds port@listen and serves until *stop.  0 or a negative xcomm code.
int xcomm_server_run(xcomm_server *srv, int port, const std::atomic<bool> *stop);
// Sends msg (type and body set) on the connection of the message answered.
int xcomm_server_reply(xcomm_server *srv, xcomm_msg_t *answered, xcomm_msg_t *msg);
// A message of len body bytes whose body is not cleared (the caller fills
// what it sends), from the pool when it fits; null when memory is short.
xcomm_msg_t *xcomm_server_msg(xcomm_server *srv, uint32_t len);
// Gives a message of this server back: a pool buffer is kept for reuse,
// anything else freed.
void xcomm_server_release(xcomm_server *srv, xcomm_msg_t *msg);

// The socket's close resets the connection, as a broken link does, instead
// of ending it in order (links the appliance cuts on purpose).
inline void reset_on_close(int sock) {
  struct linger lg = {1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

#endif
