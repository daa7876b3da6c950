// Images: create and open with the transport choice (the path the image's
// bytes travel: the data mover, the mounted NAS share, or the data mover
// over a file made on the share), reads and writes, close with the complete
// flag and statistics, properties by handle and by name, image lists and
// delete, and the conversions between the internal (v9) image records and
// the host's v10/v11 records.
//
// Callers may rely on:
// - an image handle exists from a successful create or open until
//   pgn_close_image, which always frees it; while it exists it holds one
//   reference of its server handle and counts once as an open handle;
// - one thread at a time uses an image, and images of one server handle are
//   not created or opened at the same moment (the data-mover session of the
//   server handle is made without a lock);
// - close reports the failure of anything it had to finish (data-mover
//   writes, synchronise, the NAS file's fsync and close, an earlier failed
//   write) and then tells the appliance the image is incomplete: an image is
//   never closed complete with success unless all its data reached the
//   appliance;
// - LSU names, image base names and dates holding "/", ".." or no NUL in
//   their field are refused (2060001) before they reach any path;
// - an image that needs TLS never travels over a plain data-mover session;
// - the deduplication transports (Loxen, zavo server) are chosen as the
//   appliance answers and prepared at the first read or write (the
//   adapter, pgnzavo.h); an image whose BLOBs did not all end well with a
//   held tag and a recorded extent is never closed complete.
#ifndef PLUGIN_PGNIMAGE_H
#define PLUGIN_PGNIMAGE_H

#include <stdint.h>
#include <time.h>

#include "plugin/pgnopdup.h"
#include "plugin/pgnopsynth.h"
#include "plugin/stspi_api.h"

struct OstServerHandle;
struct OstConnection;
struct dm_file;
struct OstWriteCache;
struct OstReadAheadCache;
struct ZavoImageState;

// Transport bits.
enum {
  OST_TRANSPORT_DM = 2,
  OST_TRANSPORT_NAS = 4,
  OST_TRANSPORT_DM_NAS = 8,
  OST_TRANSPORT_LOXEN = 16,
  OST_TRANSPORT_ZAVO = 32,
};
#define OST_TRANSPORT_DM_KINDS 0x32u  // DM, Loxen and zavo server

// Image flags of the version-3 create and open messages.
enum {
  OST_IMG_FLAG_HYBRID = 0x1,
  OST_IMG_FLAG_ENCRYPTION = 0x2,
  OST_IMG_FLAG_ENCRYPTION_AES_128_BIT = 0x4,
  OST_IMG_FLAG_ENCRYPTION_AES_256_BIT = 0x8,
  OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT = 0x20,
  OST_IMG_FLAG_CHARGEBACK = 0x40,
  OST_IMG_FLAG_DM_ENCRYPTION = 0x80,
  OST_IMG_FLAG_DM_FALLBACK = 0x100,
};

// open_mode values.
enum {
  OST_IMG_MODE_READ = 0,
  OST_IMG_MODE_WRITE = 1,
  OST_IMG_MODE_CREATED = 0xC1,  // O_WRONLY | O_CREAT | O_EXCL; bit 0x1: writable
};

// Host open modes.
enum { STS_O_READ = 1, STS_O_WRITE = 2 };

// op_bits.
enum {
  OST_OP_OPDUP_SRC_FLUSHED = 0x1,
  OST_OP_OPDUP_TGT_FLUSHED = 0x2,
  OST_OP_DM_FILE = 0x4,
  OST_OP_DM_FILE_LOGICAL = 0x8,
  OST_OP_LAST_INCLUDE = 0x10,
};

// Appliance statuses for images that do not exist.
#define OST_STATUS_NO_ENTRY 0x21E0000D
#define OST_STATUS_NO_FILE 0x21E00012
// Status flags of image information: the image is complete.
#define OST_IMAGE_COMPLETE 0x4

#define OST_STS_BLOCK_SIZE 512
#define OST_DM_CHECK_SECS 30
#define OST_STATS_LOG_SECS 300

struct OstImageHandle {
  uint64_t server_image_id;   // the appliance's handle of the image
  PgnSession *host_session;
  OstServerHandle *server;    // not owned
  int32_t nas_fd;             // -1 when none
  struct dm_file *dm_file;    // owned
  char lsu_name[1024];
  char image_name[1064];      // basename "_" date ".img"
  uint32_t open_mode;         // OST_IMG_MODE_*
  uint64_t image_size;        // at open; 0 for a created image
  uint32_t op_bits;
  OstImageHandle *opdup_partner;
  int32_t partner_type;       // 1 partner is the source, 2 partner is the target
  OstDupExtent opdup;         // accumulated copy extent (on the source)
  uint32_t opdup_flags;       // 0x1 BackupExec file, 0x2 a copy-extent flush failed
  double write_seconds;
  double include_seconds;
  double read_seconds;
  double start_time;          // seconds since the epoch at create or open
  uint64_t bytes_written;
  uint64_t bytes_included;
  uint64_t bytes_read;
  double loxen_seconds;
  uint64_t link_stats[4];
  uint64_t link_totals[4];    // the link statistics summed over the image's BLOBs
  uint64_t chargeback_stats[3];
  uint64_t ingest_data_bytes, ingest_synth_bytes, synth_extents, data_extents, latency_ms;
  time_t last_dm_check;
  time_t last_stats_log;
  int32_t dm_error;           // sticky data-mover error of the write path
  uint64_t reserved_bytes;
  OstWriteCache *write_cache;
  OstReadAheadCache *read_cache;
  OstSynthLink opsynth;       // pending include request; owner is this image
  ZavoImageState *zavo_state;
  uint32_t image_flags;       // reply flags of the version-3 create or open
  uint32_t transport;         // OST_TRANSPORT_*
  // First failed write of any transport (an STS code): the data did not all
  // reach the appliance, so close must not report the image complete.
  int32_t write_error;
};

struct OstImageListHandle {
  OstServerHandle *server;
  uint64_t list_id;  // the appliance's
};

// ---- create, open, read, write, close (the host's image calls) ----
int pgn_create_image(const PgnLsu *lsu, const PgnImageDef *def, int flags, OstImageHandle **out);
int pgn_open_image(const PgnLsu *lsu, const PgnImageDef *def, int mode, OstImageHandle **out);
int pgn_write_image(OstImageHandle *h, void *unused, const void *buf, uint64_t len, uint64_t off,
                    uint64_t *written);
int pgn_read_image(OstImageHandle *h, void *buf, uint64_t len, uint64_t off, uint64_t *bytesRead);
int pgn_read_image_ex(OstImageHandle *h, void *buf, uint64_t len, uint64_t off,
                      uint64_t *bytesRead);
int pgn_close_image(OstImageHandle *h, int completeFlag);

// ---- properties, lists, delete ----
int pgn_close_image_mi(OstServerHandle *sh, uint64_t serverImageId, int completeFlag);
int pgn_delete_image(const PgnLsu *lsu, const PgnImageDef *def);
int pgn_delete_image_mi(OstServerHandle *sh, const PgnLsu *lsu, const PgnImageDef *def);
int pgn_get_image_prop(OstImageHandle *h, PgnImageInfo *info);
int pgn_get_image_prop_byname(const PgnLsu *lsu, const PgnImageDef *def, PgnImageInfo *info);
int pgn_open_image_list(const PgnLsu *lsu, int type, OstImageListHandle **out);
int pgn_list_image(OstImageListHandle *list, PgnImageDef *def);
int pgn_close_image_list(OstImageListHandle *list);

// ---- helpers other parts call ----
// Makes sure the server handle has a data-mover session fit for the image:
// an existing one is reused unless the image needs TLS and it is plain.
int ostDmSession(OstServerHandle *sh, uint32_t port, int encryptionRequired, uint32_t transport);
// Opens the image's remote file again (O_RDWR | O_SYNC).
int ost_dm_reopen(OstServerHandle *sh, OstImageHandle *h);
// Wall-clock seconds, for the images' time statistics.
double ostNowSeconds();
// Hands reserved but unused bytes back to the appliance's LSU accounting.
int pgnSendWriteImage(OstConnection *conn, uint64_t serverImageId, uint64_t bytes);
// Copies a 2136-byte definition; an empty date of a "BEOST" image becomes
// "0000000000".
void BackupExecImageDateFixup(PgnSession *tag, PgnImageDef *dst, const PgnImageDef *src);
// Names of the set flags, " | "-separated, "NONE" for 0 (buffer of 1024).
char *pgnFlagsToText(uint32_t flags, char *buf);
// LSU name, base name and date fit for share, data-mover and shadow paths.
bool pgnImageNamesValid(const char *lsu, const PgnImageDef *def);
// The administrator alert of the deduplication path for an image.
void process_admin_alert(uint32_t seconds, OstImageHandle *h, const char *text, int kind);

// ---- record conversions ----
void pgnImageDefToV10(const PgnImageDef *in, PgnImageDefV11 *out);
void pgnImageDefFromV10(const PgnImageDefV11 *in, PgnImageDef *out);
void pgnImagePropToV10(const PgnImageInfo *in, PgnImageInfoV11 *out);

// The host session behind an image or an image list, null for null.
PgnSession *pgnImageServerName(const OstImageHandle *h);
PgnSession *pgnImageListServerName(const OstImageListHandle *list);

#endif  // PLUGIN_PGNIMAGE_H
