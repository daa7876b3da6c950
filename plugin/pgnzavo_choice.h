// The decisions of the deduplication adapter, as pure functions of what they
// depend on: the STS code of a zavo2 code, the security method an image's
// encryption flags select, the virtual server a connection is for, the
// extent message a server version and the image flags allow, the tag
// cache's hit rule and the size of the next piece of a BLOB.  No I/O and no
// logging; callers log what they are told to.
#ifndef PLUGIN_PGNZAVO_CHOICE_H
#define PLUGIN_PGNZAVO_CHOICE_H

#include <stdint.h>

#include "plugin/comm.h"

// zavo2 codes the adapter names.
enum : uint32_t {
  PGN_ZAVO_OUT_OF_DISK = 0x14E34CDu,
  PGN_ZAVO_FULL = 0x3570080u,
  PGN_ZAVO_NETWORK_BUSY = 0x2D21900u,
  PGN_ZAVO_BUSY = 0xDAB673Fu,
  PGN_ZAVO_PROTOCOL = 0x7B500FAu,
  PGN_ZAVO_BAD_PASSWORD = 0x96C29ABu,
  PGN_ZAVO_CANCELLED = 0x9E7552Du,
  PGN_ZAVO_NOT_INITIALIZED = 0xA1C21E6u,
  PGN_ZAVO_BLOB_NOT_FOUND = 0xE80B2B3u,
  PGN_ZAVO_OUT_OF_MEMORY = 0xFE07465u,
  PGN_ZAVO_INTERNAL = 0xEF751E4u,
};

// Security methods (the API's identifiers).
enum : uint32_t {
  PGN_ZAVO_SHA_NONE = 0xD70A169u,
  PGN_ZAVO_SHA_AES = 0x8A361DCu,
  PGN_ZAVO_SHA256_AES256 = 0xB615B7Bu,
  PGN_ZAVO_TLS_SHA256_AES256 = 0x1A2B3C4u,
};

// The STS code of a zavo2 result.
int zavoErrToStsErr(uint32_t code);

// The method the image flags (OST_IMG_FLAG_*) select; *defaulted is set
// when ENCRYPTION came without any type bit (the caller warns).
uint32_t pgnZavoSecurityMethod(uint32_t imageFlags, bool *defaulted);

// The virtual server a connection of this method is for.
const char *pgnZavoServerIdentifier(uint32_t method, uint16_t serverVersion);

// The library's name of a method, for log lines.
const char *pgnZavoMethodName(uint32_t method);

// The extent message: V3 above server version 5, else V2 with CHARGEBACK,
// else the first form.
ost_message pgnZavoExtentMessage(uint16_t serverVersion, uint32_t imageFlags);

// The tag cache's window: image offset `imageOffset` maps to BLOB offset
// `blobOffset`, and the extent ends at `blobEnd` in the BLOB.  An offset x
// hits when a tag is cached and imageOffset <= x < imageOffset + (blobEnd -
// blobOffset).
bool pgnZavoCacheHit(bool haveTag, uint64_t imageOffset, uint64_t blobOffset, uint64_t blobEnd,
                     uint64_t x);

// Bytes of the next piece: the smaller of what is left and the BLOB's room.
uint64_t pgnZavoPiece(uint64_t remaining, uint64_t maxBlobSize, uint64_t blobOffset);

#endif  // PLUGIN_PGNZAVO_CHOICE_H
