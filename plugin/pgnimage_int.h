// Pieces the image modules (pgnimage*.cc) share: the ost exchange with the
// image conventions, the request strings of an image definition, image
// names and paths, and freeing a handle that never reached the host.
// Internal to the plug-in's image code.
#ifndef PLUGIN_PGNIMAGE_INT_H
#define PLUGIN_PGNIMAGE_INT_H

#include <string>

#include "plugin/ost_copy.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnserver.h"

inline OstServerHandle *pgnImageServerOf(const PgnLsu *lsu) {
  return lsu ? static_cast<OstServerHandle *>(lsu->server_handle) : nullptr;
}

inline uint16_t pgnImageServerVersion(const OstServerHandle *sh) {
  return sh && sh->conn ? sh->conn->server_version : 0;
}

inline bool pgnIsDmKind(uint32_t t) { return (t & OST_TRANSPORT_DM_KINDS) != 0; }
inline bool pgnIsZavoKind(uint32_t t) {
  return t == OST_TRANSPORT_LOXEN || t == OST_TRANSPORT_ZAVO;
}

// The image's file "%s_%s.img" in the LSU's folder on the share (nasfile.h).
std::string pgnImageNasPath(const OstServerHandle *sh, const char *lsu, const PgnImageDef *d);
// "%s_%s/%s/%s_%s.img": the remote file's name in the data-mover session.
std::string pgnImageDmName(const OstServerHandle *sh, const char *lsu, const PgnImageDef *d);
// The same name from an image handle's server, LSU and image name.
std::string pgnImageReopenName(const OstImageHandle *h);

// Closes the handle's share file, frees its caches and the handle.
void pgnImageFree(OstImageHandle *h);

// Prepares the deduplication path of a Loxen or zavo server image at its
// first read or write: the API's start, the adapter state, the connection
// and the caches.  Nothing is undone on failure (close takes it down).
int ost_init_zavo_iopath(OstImageHandle *h);
// The caches' callbacks into the adapter; cell holds the image handle.
int pgnZavoWriteCallback(const void *data, uint64_t off, uint64_t n, void *cell);
int pgnZavoReadCallback(void *buf, uint64_t off, uint64_t n, void *cell, uint64_t *got);
int pgnWriteCacheInit(OstImageHandle *h);
int pgn_read_ahead_cache_init(OstImageHandle *h);

// The exit line of the calls that take an LSU and an image definition.
void pgnImageLogExit(PgnSession *s, const char *func, int sts, const PgnLsu *lsu,
                     const PgnImageDef *d);

// One ost exchange with the image conventions: send failure, null reply and
// reply status each logged and mapped.  On 0 the reply is in r.
template <class Rep>
int pgnImageExchange(OstRequest<Rep> &r, OstConnection *conn, void *req, const char *name,
                     bool logStatus = true, int *status = nullptr) {
  std::string fail = std::string("Message(") + name + ") Send Failed:%s\n";
  std::string null = std::string("Reply for ") + name + " is NULL\n";
  int sts = r.send(req, fail.c_str(), null.c_str());
  if (sts != STS_OK) return sts;
  if (status) *status = r.status();
  if (r.status() == 0) return STS_OK;
  sts = ostServerErrortoStsErr(r.status());
  if (logStatus)
    OST_ERROR(static_cast<PgnSession *>(conn->tag), "Received error(%d) from server\n", sts);
  return sts;
}

// The request strings of an image definition, freed with the object.
struct PgnDefMsg {
  ost_image_def d{};
  bool ok = false;
  PgnDefMsg(PgnSession *s, const PgnImageDef *def) {
    if (ostAllocImageDefStrings(&d) != 0) {
      OST_ERROR(s, "Memory allocation failure\n");
      return;
    }
    ostCopyImageDef(&d, const_cast<PgnImageDef *>(def), OST_COPY_TO_MSG);
    ok = true;
  }
  ~PgnDefMsg() {
    if (ok) ostFreeImageDefStrings(&d);
  }
  PgnDefMsg(const PgnDefMsg &) = delete;
  PgnDefMsg &operator=(const PgnDefMsg &) = delete;
};

#endif  // PLUGIN_PGNIMAGE_INT_H
