// What ost-host's files share: the host's state, the entry table's slots,
// the result lines, an open server and an image named on the command line,
// and the commands of the command table in ost_host.cc. Not for other
// callers: ost-host is a program.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

#include "plugin/stspi_api.h"

namespace ost_host {

struct Host {
  void *dl = nullptr;
  PgnInitFn init = nullptr;
  uint64_t master = PGN_API_V11;
  bool initialised = false;
  PgnApiRecord api = {};
  PgnSession session = {};  // handed to every operation that takes one
  PgnCredential cred = {};  // from --user and --password
  std::string date = "20000101";   // --date: the date of every image named
  size_t bufferBytes = 262144;      // --buffer-kib: the host's read and write size
  bool optionalGiven = false;       // the running command got its optional argument
  // The asynchronous copy under way: its operation and the two servers it
  // was started on, kept open until wait or cancel ends it.
  void *asyncOp = nullptr;
  void *asyncServers[2] = {nullptr, nullptr};
};

const char *stsText(int sts);
// Prints "NAME: CODE (TEXT)".
int report(const char *name, int sts);
// The slots of the entry table of an API version; 0 for one not known.
size_t tableSlots(uint64_t version);

// The function in a slot of the chosen table, or null when the slot is
// empty or beyond the table.
template <class Fn>
Fn slot(const Host &h, int index) {
  if (!h.initialised || !h.api.entry_table) return nullptr;
  if (index < 0 || static_cast<size_t>(index) >= tableSlots(h.api.operating_version))
    return nullptr;
  return reinterpret_cast<Fn>(h.api.entry_table[index]);
}

// The bytes a deduplicating image's BLOBs put on the wire, from the line
// the plug-in logs when it closes such an image; counted afresh for each
// backup of a call.
struct WireBytes {
  bool seen = false;
  unsigned long long virtual_tx = 0, actual_tx = 0;
};
extern WireBytes g_wire;

// Keeps the user name and the password, each NUL-terminated, one after the other.
bool setCredential(Host &h, const std::string &user, const std::string &password);

// An open server for one command; closed when the command is done.
struct OpenServer {
  const Host &h;
  void *server = nullptr;
  int sts = STS_ENOTSUP;
  OpenServer(const Host &host, const char *name) : h(host) {
    auto open = slot<PgnOpenServerFn>(h, PGN_SLOT_OPEN_SERVER);
    if (open) sts = open(const_cast<PgnSession *>(&h.session), name, &h.cred, "", &server);
  }
  // The close result, unless something failed before.
  int close(int before) {
    auto closeFn = slot<PgnCloseServerFn>(h, PGN_SLOT_CLOSE_SERVER);
    int rc = server && closeFn ? closeFn(server) : STS_OK;
    server = nullptr;
    return before != STS_OK ? before : rc;
  }
  ~OpenServer() { close(STS_OK); }
};

double monoSeconds();

// An image named on the command line, in both record forms; the host hands
// the plug-in the one of the version it speaks.
struct ImageName {
  PgnLsu lsu = {};
  PgnImageDef v9 = {};
  PgnImageDefV11 v11 = {};
  bool ok = false;
  ImageName(const Host &h, void *server, const char *lsuName, const char *base) {
    lsu.server_handle = server;
    ok = strlen(lsuName) < sizeof lsu.lsu_name && strlen(base) < sizeof v9.basename &&
         h.date.size() < sizeof v9.date;
    snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "%s", lsuName);
    snprintf(v9.basename, sizeof v9.basename, "%s", base);
    snprintf(v9.date, sizeof v9.date, "%s", h.date.c_str());
    v11.version = PGN_IMAGE_DEF_V11_VERSION;
    memcpy(v11.basename, v9.basename, sizeof v9.basename);
    memcpy(v11.date, v9.date, sizeof v9.date);
  }
  const void *def(const Host &h) const {
    return h.api.operating_version == PGN_API_V9 ? static_cast<const void *>(&v9) : &v11;
  }
};

// Prints "NAME: CODE (TEXT) bytes=N seconds=S MiB/s=R", to out.
int reportTransfer(FILE *out, const char *name, int sts, uint64_t bytes, double secs);
// Fills buf from fd as far as it goes; bytes read, or -1.
ssize_t readFull(int fd, char *buf, size_t len);

// The commands (ost_host_servers.cc, ost_host_images.cc, ost_host_copies.cc):
// each prints its result line and returns its status.
int cmdServerInfo(Host &h, char **args);
int cmdLsus(Host &h, char **args);
int cmdLabel(Host &h, char **args);
int cmdEvents(Host &h, char **args);
int cmdAddEvent(Host &h, char **args);
int cmdBackup(Host &h, char **args);
int cmdRestore(Host &h, char **args);
int cmdImages(Host &h, char **args);
int cmdImageInfo(Host &h, char **args);
int cmdDelete(Host &h, char **args);
int cmdDup(Host &h, char **args);
int cmdAsyncCopy(Host &h, char **args);
int cmdWait(Host &h, char **args);
int cmdCancel(Host &h, char **args);
int cmdSynth(Host &h, char **args);

}  // namespace ost_host
