// The deduplication adapter's decisions (see pgnzavo_choice.h).
#include "plugin/pgnzavo_choice.h"

#include "plugin/pgnimage.h"
#include "plugin/stspi_api.h"

// Maps result codes, image flags, server versions and offsets to the adapter's choices, keeping no
// state between calls. The security method picked from the image flags feeds both the server
// identifier and the log name, so it must be worked out first. Server versions above 5 change the
// identifier and the extent message alike.
int zavoErrToStsErr(uint32_t code) {
  static const struct {
    uint32_t code;
    int sts;
  } kMap[] = {
      {0, STS_OK},
      {PGN_ZAVO_OUT_OF_DISK, STS_ENOSPC},
      {PGN_ZAVO_FULL, STS_ENOSPC},
      {PGN_ZAVO_NETWORK_BUSY, STS_ECONNLIMIT},
      {PGN_ZAVO_BUSY, STS_ECONNLIMIT},
      {PGN_ZAVO_PROTOCOL, STS_EPROTO},
      {PGN_ZAVO_BAD_PASSWORD, STS_EAUTH},
      {PGN_ZAVO_CANCELLED, STS_EABORT},
      {PGN_ZAVO_NOT_INITIALIZED, STS_EINIT},
      {PGN_ZAVO_BLOB_NOT_FOUND, STS_ENOFILE},
      {PGN_ZAVO_OUT_OF_MEMORY, STS_ENOMEM},
  };
  for (const auto &m : kMap)
    if (m.code == code) return m.sts;
  // Codes missing from the table, PGN_ZAVO_INTERNAL among them, become a software error.
  return STS_ESOFTWARE;
}

uint32_t pgnZavoSecurityMethod(uint32_t flags, bool *defaulted) {
  *defaulted = false;
  // Type bits are ignored unless ENCRYPTION is set too.
  if (!(flags & OST_IMG_FLAG_ENCRYPTION)) return PGN_ZAVO_SHA_NONE;
  // The type bits are tested in this order; the first one set wins.
  if (flags & OST_IMG_FLAG_ENCRYPTION_AES_128_BIT) return PGN_ZAVO_SHA_AES;
  if (flags & OST_IMG_FLAG_ENCRYPTION_AES_256_BIT) return PGN_ZAVO_SHA256_AES256;
  if (flags & OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT) return PGN_ZAVO_TLS_SHA256_AES256;
  *defaulted = true;
  // Same method as the AES-256 bit gives; only *defaulted tells the two apart.
  return PGN_ZAVO_SHA256_AES256;
}

const char *pgnZavoServerIdentifier(uint32_t method, uint16_t serverVersion) {
  const bool plain = method == PGN_ZAVO_SHA_NONE;
  if (serverVersion > 5) return plain ? "ost-no-encrypt" : "ost";
  return plain ? "hybrid-dedupe-no-encrypt" : "hybrid-dedupe";
}

const char *pgnZavoMethodName(uint32_t method) {
  switch (method) {
    case PGN_ZAVO_SHA_NONE: return "SHA-None";
    case PGN_ZAVO_SHA_AES: return "SHA-AES";
    case PGN_ZAVO_SHA256_AES256: return "SHA256-AES256";
    case PGN_ZAVO_TLS_SHA256_AES256: return "TLS-SHA256-AES256";
    default: return "unknown";
  }
}

ost_message pgnZavoExtentMessage(uint16_t serverVersion, uint32_t imageFlags) {
  if (serverVersion > 5) return OST_ZAVO_SET_EXTENT_V3;
  if (imageFlags & OST_IMG_FLAG_CHARGEBACK) return OST_ZAVO_SET_EXTENT_V2;
  return OST_ZAVO_SET_EXTENT;
}

bool pgnZavoCacheHit(bool haveTag, uint64_t imageOffset, uint64_t blobOffset, uint64_t blobEnd,
                     uint64_t x) {
  // Must precede the unsigned subtractions below, which would otherwise wrap to huge values.
  if (!haveTag || blobEnd < blobOffset || x < imageOffset) return false;
  // Comparing distances avoids overflow in imageOffset + length. With imageOffset 1000 and BLOB
  // range 200 to 500, 1299 hits and 1300 misses.
  return x - imageOffset < blobEnd - blobOffset;
}

uint64_t pgnZavoPiece(uint64_t remaining, uint64_t maxBlobSize, uint64_t blobOffset) {
  // A full BLOB has room 0, so the piece is 0 even with bytes remaining.
  const uint64_t room = maxBlobSize > blobOffset ? maxBlobSize - blobOffset : 0;
  return remaining < room ? remaining : room;
}
