// The deduplication adapter's decisions: the STS code of every zavo2 code
// the host must tell apart, the security method and virtual server an
// image's flags and the server version lead to, the extent message form,
// the tag cache's window and the BLOB piece size.
#include "plugin/pgnzavo_choice.h"

#include <gtest/gtest.h>

#include "plugin/pgnimage.h"

namespace {

TEST(ZavoChoice, ErrorCodesMapToStsCodes) {
  const struct {
    uint32_t code;
    int sts;
  } cases[] = {
      {0, STS_OK},
      {0x14E34CD, STS_ENOSPC},     {0x3570080, STS_ENOSPC},
      {0x2D21900, STS_ECONNLIMIT}, {0xDAB673F, STS_ECONNLIMIT},
      {0x7B500FA, STS_EPROTO},     {0x96C29AB, STS_EAUTH},
      {0x9E7552D, STS_EABORT},     {0xA1C21E6, STS_EINIT},
      {0xE80B2B3, STS_ENOFILE},    {0xFE07465, STS_ENOMEM},
      // Everything else is a software error, including codes that share a
      // text with a mapped one ("ZAVO out of disk space").
      {0xEF751E4, STS_ESOFTWARE},  {0x14E7ACA, STS_ESOFTWARE},
      {0x8853DB5, STS_ESOFTWARE},  {0xFFFFFFFF, STS_ESOFTWARE},
      {1, STS_ESOFTWARE},
  };
  for (const auto &c : cases) EXPECT_EQ(c.sts, zavoErrToStsErr(c.code)) << std::hex << c.code;
}

TEST(ZavoChoice, EncryptionFlagsChooseTheSecurityMethod) {
  const uint32_t E = OST_IMG_FLAG_ENCRYPTION, A128 = OST_IMG_FLAG_ENCRYPTION_AES_128_BIT,
                 A256 = OST_IMG_FLAG_ENCRYPTION_AES_256_BIT,
                 TLS = OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT;
  const struct {
    uint32_t flags;
    uint32_t method;
    bool defaulted;
  } cases[] = {
      {0, PGN_ZAVO_SHA_NONE, false},
      // Type bits without ENCRYPTION select nothing.
      {A128 | A256 | TLS | OST_IMG_FLAG_HYBRID, PGN_ZAVO_SHA_NONE, false},
      {E | A128, PGN_ZAVO_SHA_AES, false},
      {E | A128 | A256, PGN_ZAVO_SHA_AES, false},  // 4 is tested first
      {E | A256, PGN_ZAVO_SHA256_AES256, false},
      {E | A256 | TLS, PGN_ZAVO_SHA256_AES256, false},
      {E | TLS, PGN_ZAVO_TLS_SHA256_AES256, false},
      {E, PGN_ZAVO_SHA256_AES256, true},
      {E | OST_IMG_FLAG_CHARGEBACK | OST_IMG_FLAG_HYBRID, PGN_ZAVO_SHA256_AES256, true},
  };
  for (const auto &c : cases) {
    bool defaulted = !c.defaulted;
    EXPECT_EQ(c.method, pgnZavoSecurityMethod(c.flags, &defaulted)) << std::hex << c.flags;
    EXPECT_EQ(c.defaulted, defaulted) << std::hex << c.flags;
  }
}

TEST(ZavoChoice, VirtualServerFollowsMethodAndVersion) {
  const struct {
    uint32_t method;
    uint16_t version;
    const char *id;
  } cases[] = {
      {PGN_ZAVO_SHA_NONE, 6, "ost-no-encrypt"},
      {PGN_ZAVO_SHA_NONE, 5, "hybrid-dedupe-no-encrypt"},
      {PGN_ZAVO_SHA_NONE, 0, "hybrid-dedupe-no-encrypt"},
      {PGN_ZAVO_SHA_AES, 6, "ost"},
      {PGN_ZAVO_SHA256_AES256, 5, "hybrid-dedupe"},
      {PGN_ZAVO_TLS_SHA256_AES256, 7, "ost"},
      {PGN_ZAVO_TLS_SHA256_AES256, 3, "hybrid-dedupe"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(c.id, pgnZavoServerIdentifier(c.method, c.version)) << c.method << " " << c.version;
}

TEST(ZavoChoice, ExtentMessageFollowsVersionAndChargeback) {
  const uint32_t CB = OST_IMG_FLAG_CHARGEBACK;
  const struct {
    uint16_t version;
    uint32_t flags;
    ost_message msg;
  } cases[] = {
      {6, CB, OST_ZAVO_SET_EXTENT_V3}, {6, 0, OST_ZAVO_SET_EXTENT_V3},
      {5, CB, OST_ZAVO_SET_EXTENT_V2}, {5, 0, OST_ZAVO_SET_EXTENT},
      {3, CB | OST_IMG_FLAG_HYBRID, OST_ZAVO_SET_EXTENT_V2},
      {3, OST_IMG_FLAG_HYBRID, OST_ZAVO_SET_EXTENT},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.msg, pgnZavoExtentMessage(c.version, c.flags)) << c.version << " " << c.flags;
}

TEST(ZavoChoice, TagCacheWindow) {
  // Image offset 1000 is BLOB offset 200; the extent ends at 700 in the BLOB,
  // so image bytes 1000..1499 hit.
  const struct {
    bool tag;
    uint64_t x;
    bool hit;
  } cases[] = {
      {true, 999, false}, {true, 1000, true}, {true, 1499, true},
      {true, 1500, false}, {true, 0, false}, {false, 1200, false},
      {true, UINT64_MAX, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.hit, pgnZavoCacheHit(c.tag, 1000, 200, 700, c.x)) << c.x;
  // An empty or inverted window never hits.
  EXPECT_FALSE(pgnZavoCacheHit(true, 1000, 700, 700, 1000));
  EXPECT_FALSE(pgnZavoCacheHit(true, 1000, 700, 200, 1000));
}

TEST(ZavoChoice, PieceNeverPassesTheBlobsRoom) {
  const struct {
    uint64_t remaining, max, offset, piece;
  } cases[] = {
      {100, 1000, 0, 100}, {1000, 1000, 0, 1000}, {1001, 1000, 0, 1000},
      {500, 1000, 600, 400}, {400, 1000, 600, 400}, {1, 1000, 999, 1},
      {10, 1000, 1000, 0}, {10, 1000, 1200, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.piece, pgnZavoPiece(c.remaining, c.max, c.offset))
        << c.remaining << " " << c.max << " " << c.offset;
}

}  // namespace
