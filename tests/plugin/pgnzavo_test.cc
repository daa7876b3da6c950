// The deduplication adapter on the image road against the test appliance,
// with an in-process stand-in for the zavo2 library beneath it (its BLOBs
// go into the appliance's own simple store, so the appliance's holds and
// extents meet real tags): images of several sizes written and read in
// pieces of other sizes across BLOB ends restore byte for byte; a BLOB that
// does not end well leaves the image incomplete with its tag dropped and no
// extent; the busy retry's window; the API's finalise at the last
// terminate; stitching ranges of two images and new bytes into a third.
#include "plugin/pgnzavo.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/ost_conf.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnserver.h"
#include "plugin/pgnzavo_choice.h"
#include "tests/plugin/image_road.h"
#include "tests/support/appliance_proc.h"
#include "tools/store/vd_store.h"

struct zavo2_handle_t { int connects = 0; };
struct zavo2_credential_t { uint32_t method; };
struct zavo2_session_t { int started = 0; };
struct zavo2_store_t { std::string data; bool tagged = false, finished = false, refused = false; };
struct zavo2_retrieve_t { std::string tag; uint64_t pos = 0; };
struct zavo2_buffer_t {
  unsigned char *mem = nullptr;
  std::string tag;
  uint64_t length = 0, offset = 0;
};

namespace {

// ---- the stand-in library --------------------------------------------------------------

struct Fake {
  std::string storeDir;                  // the appliance's simple store
  std::string tagDir;                    // where a tag is worked out before the finish
  std::map<std::string, std::string> blobs;  // tag hex -> bytes
  int handles = 0, finalizes = 0, busyConnects = 0, storesFinished = 0;
  int failFinishAt = -1;                 // store_finish number that fails
  uint32_t tagRefusal = 0;               // store_tag's answer, when not 0
  bool unknownTags = false;              // tags the appliance's store never saw
  double clock = 1000;
  uint32_t width = 0;
  std::vector<std::pair<uint32_t, std::string>> credentials;  // method, password
} F;

std::string hexOf(const zavo2_tag_t *t) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < t->width; i++) {
    s += d[zavo2_tag_bytes(t)[i] >> 4];
    s += d[zavo2_tag_bytes(t)[i] & 15];
  }
  return s;
}

uint32_t ok(char **) { return 0; }
uint32_t regAssert(zavo2_assert_handler_t, void *, uint64_t) { return 0; }
uint32_t init(const char *, char **t) { return ok(t); }
uint32_t fin(char **) {
  if (F.handles) return ZAVO2_E_HANDLES_ALLOCATED;
  F.finalizes++;
  return 0;
}
const char *errStr(uint32_t) { return "fake"; }
uint32_t freeStr(char *t) {
  free(t);
  return 0;
}
uint32_t credPw(uint32_t m, const char *pw, uint64_t, zavo2_credential_t **c, char **) {
  F.credentials.emplace_back(m, pw);
  *c = new zavo2_credential_t{m};
  return 0;
}
uint32_t credCert(uint32_t m, uint32_t, const char *ca, const char *cert, const char *key,
                  const char *, uint64_t, zavo2_credential_t **c, char **t) {
  F.credentials.emplace_back(m, "");
  if (!ca || !cert || !key) {
    *t = strdup("zavo2_credential_create_certificate_files() failed: no CA");
    return ZAVO2_E_INVALID_ARGUMENT;
  }
  *c = new zavo2_credential_t{m};
  return 0;
}
uint32_t credDestroy(zavo2_credential_t *c, uint64_t, char **) {
  delete c;
  return 0;
}
uint32_t handleCreate(const char *, int32_t, uint32_t, const char *, zavo2_credential_t *,
                      uint64_t, zavo2_handle_t **h, char **) {
  *h = new zavo2_handle_t;
  F.handles++;
  return 0;
}
uint32_t handleDestroy(zavo2_handle_t *h, uint64_t, char **) {
  delete h;
  F.handles--;
  return 0;
}
uint32_t connectFn(zavo2_handle_t *h, uint64_t, char **t) {
  if (h->connects++ < F.busyConnects) {
    *t = strdup("zavo2_connect() failed: busy");
    return ZAVO2_E_BUSY;
  }
  return 0;
}
uint32_t openFn(zavo2_handle_t *, uint64_t, char **) { return 0; }
uint32_t disconnectFn(zavo2_handle_t *, uint64_t, char **) { return 0; }
uint32_t tagLength(zavo2_handle_t *, uint32_t *n, char **) {
  if (!F.width) {
    std::string hex;
    vd_store_put(F.storeDir.c_str(), "w", 1, &hex);
    F.width = static_cast<uint32_t>(hex.size() / 2);
  }
  *n = F.width;
  return 0;
}
uint32_t sessCreate(zavo2_handle_t *, uint64_t, zavo2_session_t **s, char **) {
  *s = new zavo2_session_t;
  return 0;
}
uint32_t sessStart(zavo2_session_t *s, uint64_t, char **) {
  s->started = 1;
  return 0;
}
uint32_t sessFinish(zavo2_session_t *s, uint64_t, char **) {
  s->started = 0;
  return 0;
}
uint32_t sessDestroy(zavo2_session_t *s, uint64_t, char **) {
  delete s;
  return 0;
}
uint32_t storeCreate(zavo2_session_t *, uint64_t, zavo2_store_t **st, char **) {
  *st = new zavo2_store_t;
  return 0;
}
uint32_t storeStart(zavo2_store_t *, uint64_t, char **) { return 0; }
uint32_t storeBuffer(zavo2_store_t *st, zavo2_buffer_t *b, uint64_t n, uint64_t, char **) {
  if (b->mem) {
    if (b->offset + n > b->length) return ZAVO2_E_INVALID_ARGUMENT;
    st->data.append(reinterpret_cast<char *>(b->mem) + b->offset, n);
    b->offset += n;
    return 0;
  }
  const std::string &src = F.blobs[b->tag];
  if (b->offset + n > src.size()) return ZAVO2_E_INVALID_ARGUMENT;
  st->data.append(src, b->offset, n);
  return 0;
}
uint32_t storeTag(zavo2_store_t *st, uint64_t, zavo2_tag_t *tag, char **) {
  if (F.tagRefusal != 0) {
    st->refused = true;
    return F.tagRefusal;
  }
  std::string hex;
  if (F.unknownTags) {
    hex = std::string(2 * F.width, 'e');
  } else if (vd_store_put(F.tagDir.c_str(), st->data.data(), st->data.size(), &hex) != nullptr) {
    return ZAVO2_E_IO;
  }
  st->tagged = !F.unknownTags;
  for (uint32_t i = 0; i < F.width; i++)
    zavo2_tag_bytes(tag)[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  F.blobs[hex] = st->data;
  return 0;
}
// As the library does, the BLOB reaches the store at its finish, after
// its tag was handed out (and held).
uint32_t storeFinish(zavo2_store_t *st, uint64_t, char **) {
  // The appliance ends the link after a store it refused.
  if (F.storesFinished++ == F.failFinishAt || st->refused) return ZAVO2_E_NETWORK;
  std::string hex;
  if (st->tagged && vd_store_put(F.storeDir.c_str(), st->data.data(), st->data.size(), &hex) != nullptr)
    return ZAVO2_E_IO;
  st->finished = true;
  return 0;
}
uint32_t storeDestroy(zavo2_store_t *st, uint64_t, char **) {
  delete st;
  return 0;
}
uint32_t linkStats(zavo2_store_t *st, uint64_t, zavo2_link_statistics_t *l, char **) {
  // Half the bytes cross; a quarter are still in flight until the finish.
  l->virtual_tx = st->data.size();
  l->actual_tx = st->data.size() / (st->finished ? 2 : 4);
  return 0;
}
uint32_t opStats(zavo2_store_t *st, uint64_t, zavo2_operation_statistics_t *o, char **) {
  o->input_bytes = st->data.size();
  return 0;
}
uint32_t retCreate(zavo2_session_t *, uint64_t, zavo2_retrieve_t **r, char **) {
  *r = new zavo2_retrieve_t;
  return 0;
}
uint32_t retStart(zavo2_retrieve_t *r, const zavo2_tag_t *t, uint64_t, char **) {
  r->tag = hexOf(t);
  return F.blobs.count(r->tag) ? 0u : uint32_t{ZAVO2_E_BLOB_NOT_FOUND};
}
uint32_t retSeek(zavo2_retrieve_t *r, uint64_t off, uint64_t, uint64_t *left, char **) {
  const std::string &b = F.blobs[r->tag];
  if (off > b.size()) return ZAVO2_E_INVALID_ARGUMENT;
  r->pos = off;
  *left = b.size() - off;
  return 0;
}
uint32_t retBuffer(zavo2_retrieve_t *r, zavo2_buffer_t *b, uint64_t n, uint64_t, uint64_t *got,
                   uint64_t *left, char **) {
  const std::string &blob = F.blobs[r->tag];
  if (b->offset + n > b->length) return ZAVO2_E_INVALID_ARGUMENT;
  uint64_t k = std::min<uint64_t>(n, blob.size() - r->pos);
  memcpy(b->mem + b->offset, blob.data() + r->pos, k);
  r->pos += k;
  b->offset += k;
  *got = k;
  *left = blob.size() - r->pos;
  return 0;
}
uint32_t retFinish(zavo2_retrieve_t *, uint64_t, char **) { return 0; }
uint32_t retDestroy(zavo2_retrieve_t *r, uint64_t, char **) {
  delete r;
  return 0;
}
uint32_t bufCreate(uint64_t, zavo2_buffer_t **b, char **) {
  *b = new zavo2_buffer_t;
  return 0;
}
uint32_t bufDestroy(zavo2_buffer_t *b, uint64_t, char **) {
  delete b;
  return 0;
}
uint32_t bufDetach(zavo2_buffer_t *b, uint64_t, char **) {
  *b = zavo2_buffer_t();
  return 0;
}
uint32_t bufMem(zavo2_buffer_t *b, void *p, uint64_t n, uint64_t, char **) {
  b->mem = static_cast<unsigned char *>(p);
  b->length = n;
  return 0;
}
uint32_t bufTag(zavo2_buffer_t *b, const zavo2_tag_t *t, uint64_t, char **) {
  b->tag = hexOf(t);
  return 0;
}
uint32_t bufSeek(zavo2_buffer_t *b, uint64_t off, uint64_t, char **) {
  b->offset = off;
  return 0;
}
uint32_t toAscii(const zavo2_tag_t *t, char *out, uint32_t n, char **) {
  std::string h = hexOf(t);
  if (n < h.size()) return ZAVO2_E_INVALID_ARGUMENT;
  memcpy(out, h.data(), h.size());
  return 0;
}
uint32_t fromAscii(const char *a, uint32_t n, zavo2_tag_t *t, char **) {
  if (n != 2u * t->width) return ZAVO2_E_INVALID_ARGUMENT;
  for (uint32_t i = 0; i < t->width; i++) {
    char pair[3] = {a[2 * i], a[2 * i + 1], 0};
    if (!isxdigit(static_cast<unsigned char>(pair[0])) ||
        !isxdigit(static_cast<unsigned char>(pair[1])))
      return ZAVO2_E_INVALID_TAG;
    zavo2_tag_bytes(t)[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
  }
  return 0;
}
double now() { return F.clock; }
void sleepFor(unsigned s) { F.clock += s; }

const PgnZavoApi kFake = {
    regAssert, init, fin, errStr, freeStr, credPw, credCert, credDestroy, handleCreate,
    handleDestroy, connectFn, openFn, disconnectFn, tagLength, sessCreate, sessStart, sessFinish,
    sessDestroy, storeCreate, storeStart, storeBuffer, storeTag, storeFinish, storeDestroy,
    linkStats, opStats, retCreate, retStart, retSeek, retBuffer, retFinish, retDestroy,
    bufCreate, bufDestroy, bufDetach, bufMem, bufTag, bufSeek, toAscii, fromAscii, now, sleepFor,
};

// ---- the road -------------------------------------------------------------------------

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Every line the plug-in offers the host.
std::string g_hostLog;
void captureLog(void *, const char *text, int) { g_hostLog += text; }

struct Road {
  orvik_test::appliance_proc app;
  OstServerHandle *sh = nullptr;
  PgnSession session = {};
  PgnLsu lsu = {};

  explicit Road(int ioPath, std::vector<std::string> extra = {})
      : app(withDefaults(extra)) {
    g_hostLog.clear();
    session.log = captureLog;
    F = Fake();
    mkdir((app.store + "/vd").c_str(), 0700);
    F.storeDir = app.store + "/vd/default";
    EXPECT_EQ(nullptr, vd_store_init(F.storeDir.c_str(), nullptr));
    F.tagDir = app.store + "/tags-first";
    EXPECT_EQ(nullptr, vd_store_init(F.tagDir.c_str(), nullptr));
    pgnZavoApi = &kFake;
    setenv("ORVIK_PLUGIN_LOG", "disable", 1);
    setenv("ORVIK_PLUGIN_CONFIG", "/nonexistent/orvik-test.conf", 1);
    PgnApiRecord api = {};
    EXPECT_EQ(STS_OK, stspi_init(PGN_API_V11, "", &api));
    ostSettings = ostSettingsDefaults;
    ostSettings.IO_PATH = ioPath;
    ostSettings.LEGACY_BACKUP_OPT = 0;  // no pause before each complete close
    PgnCredential cred = {};
    std::string name = "Orvik:s:" + app.addr;
    EXPECT_EQ(STS_OK, pgn_open_server(&session, name.c_str(), &cred, nullptr, &sh, nullptr));
    lsu.server_handle = sh;
    snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "L1");
  }
  ~Road() {
    if (sh) pgn_close_server(sh);
    while (pgnInitCount() > 0 && stspi_terminate_v9() == STS_OK) {
    }
    pgnZavoApi = &pgnZavoLibraryApi;
  }

  static std::vector<std::string> withDefaults(std::vector<std::string> extra) {
    // The fake client API puts BLOBs into simple stores of its own.
    std::vector<std::string> a = {"--lsu", "L1", "--dedup", "loxen", "--max-blob-mb", "1",
                                  "--vd-port", "0", "--vd-backend", "simple"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  static PgnImageDef def(const char *base) { return image_road::def(base); }

  // Writes data in pieces of `chunk`; the close's result.
  int backup(const char *base, const std::string &data, size_t chunk, uint32_t *transport) {
    return image_road::backup(&lsu, base, data, chunk, transport);
  }

  int openRead(const char *base, OstImageHandle **h) {
    PgnImageDef d = def(base);
    return pgn_open_image(&lsu, &d, STS_O_READ, h);
  }

  std::string restore(const char *base, size_t chunk, uint64_t from = 0) {
    return image_road::restore(&lsu, base, chunk, from);
  }

  bool complete(const char *base) {
    PgnImageDef d = def(base);
    PgnImageInfo info;
    return pgn_get_image_prop_byname(&lsu, &d, &info) == STS_OK &&
           (info.status_flags & OST_IMAGE_COMPLETE);
  }

  std::string records(const char *base, const char *ext) {
    std::ifstream f(app.store + "/images/L1/" + base + "_1." + ext);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

size_t lines(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(ZavoAdapter, ImagesRestoreByteForByteAcrossBlobEnds) {
  const struct {
    size_t size, writeChunk, readChunk;
  } cases[] = {
      {1, 1024, 4096},
      {3000001, 1024 * 1024, 65536},        // three BLOBs, the last short
      {2 * 1024 * 1024, 3 * 1024 * 1024, 1024 * 1024 + 7},  // exactly two full BLOBs
      {700000, 1024, 8 * 1024 * 1024},
  };
  Road r(OST_IO_PATH_LOXEN);
  int n = 0;
  for (const auto &c : cases) {
    std::string base = "img" + std::to_string(n++);
    std::string data = pattern(c.size, n);
    uint32_t transport = 0;
    ASSERT_EQ(STS_OK, r.backup(base.c_str(), data, c.writeChunk, &transport)) << base;
    EXPECT_EQ(static_cast<uint32_t>(OST_TRANSPORT_LOXEN), transport);
    EXPECT_TRUE(r.complete(base.c_str())) << base;
    const size_t blobs = (c.size + (1u << 20) - 1) >> 20;
    EXPECT_EQ(blobs, lines(r.records(base.c_str(), "ext"))) << base;
    // The bytes on the link are the finished BLOBs' counts, summed.
    uint64_t sent = 0;
    for (size_t at = 0; at < c.size; at += 1u << 20) sent += std::min<size_t>(1u << 20, c.size - at) / 2;
    const std::string link = "Image Name: " + base + "_1.img, link bytes virtual_tx=" +
                             std::to_string(c.size) + ", actual_tx=" + std::to_string(sent) + ",";
    EXPECT_NE(std::string::npos, g_hostLog.find(link)) << link;
    EXPECT_TRUE(r.restore(base.c_str(), c.readChunk) == data) << base;
    // From inside a BLOB, and from the middle of the second.
    const uint64_t from = c.size > (1u << 20) ? (1u << 20) + 12345 : c.size / 2;
    EXPECT_TRUE(r.restore(base.c_str(), 100000, from) == data.substr(from)) << base;
  }
  // An image of no bytes: no extent and nothing to read back.
  uint32_t transport = 0;
  ASSERT_EQ(STS_OK, r.backup("empty", "", 1024, &transport));
  EXPECT_EQ("", r.records("empty", "ext"));
}

TEST(ZavoAdapter, ABlobThatDoesNotEndWellLeavesTheImageIncomplete) {
  Road r(OST_IO_PATH_LOXEN);
  // The second BLOB's finish fails: its tag was held and is dropped again,
  // its extent never recorded, and the image is not complete.
  F.failFinishAt = 1;
  std::string data = pattern(2500000, 7);
  uint32_t transport = 0;
  EXPECT_NE(STS_OK, r.backup("bad", data, 1 << 20, &transport));
  EXPECT_FALSE(r.complete("bad"));
  std::string tags = r.records("bad", "tags");
  EXPECT_EQ(1u, lines(r.records("bad", "ext")));
  EXPECT_NE(std::string::npos, tags.find("- ")) << tags;
  // A tag the appliance does not hold is never recorded as an extent.
  F.failFinishAt = -1;
  F.unknownTags = true;
  EXPECT_NE(STS_OK, r.backup("unheld", data, 1 << 20, &transport));
  EXPECT_FALSE(r.complete("unheld"));
  EXPECT_EQ("", r.records("unheld", "ext"));
  F.unknownTags = false;
  // A tag refused because the store is full: the finish after it fails on
  // the link the appliance ended, yet the host hears that the store is full.
  const struct {
    uint32_t refusal;
    int sts;
  } refusals[] = {{ZAVO2_E_FULL, STS_ENOSPC}, {ZAVO2_E_NETWORK, STS_ESOFTWARE}};
  for (const auto &c : refusals) {
    F.tagRefusal = c.refusal;
    const std::string name = "full" + std::to_string(&c - refusals);
    EXPECT_EQ(c.sts, r.backup(name.c_str(), data, 1 << 20, &transport)) << c.refusal;
    EXPECT_FALSE(r.complete(name.c_str()));
    EXPECT_EQ("", r.records(name.c_str(), "ext"));
  }
  F.tagRefusal = 0;
}

// The tags the appliance's store keeps a BLOB for.
std::set<std::string> storedTags() {
  std::vector<vd_store_blob_t> blobs;
  EXPECT_EQ(nullptr, vd_store_list(F.storeDir.c_str(), &blobs));
  std::set<std::string> out;
  for (const vd_store_blob_t &b : blobs)
    if (b.references > 0) out.insert(b.tag_hex);
  return out;
}

TEST(ZavoAdapter, ABlobGoesFromTheStoreWithTheLastImageHoldingItsTag) {
  Road r(OST_IO_PATH_LOXEN);
  const std::string shared = pattern(1500000, 3), other = pattern(400000, 4);
  uint32_t transport = 0;
  ASSERT_EQ(STS_OK, r.backup("first", shared, 1 << 20, &transport));
  ASSERT_EQ(STS_OK, r.backup("second", shared, 1 << 20, &transport));
  ASSERT_EQ(STS_OK, r.backup("third", other, 1 << 20, &transport));
  auto tagsOf = [&](const char *base) {
    std::set<std::string> out;
    std::istringstream in(r.records(base, "ext"));
    std::string off, len, toff, tag, check;  // each line ends with its checksum
    while (in >> off >> len >> toff >> tag >> check) out.insert(tag);
    return out;
  };
  const std::set<std::string> sharedTags = tagsOf("second"), otherTags = tagsOf("third");
  ASSERT_EQ(sharedTags, tagsOf("first"));
  ASSERT_EQ(2u, sharedTags.size());
  ASSERT_EQ(1u, otherTags.size());
  auto stored = [&](const std::set<std::string> &tags) {
    const std::set<std::string> have = storedTags();
    return std::all_of(tags.begin(), tags.end(), [&](const std::string &t) { return have.count(t) > 0; });
  };
  auto gone = [&](const std::set<std::string> &tags) {
    const std::set<std::string> have = storedTags();
    return std::none_of(tags.begin(), tags.end(), [&](const std::string &t) { return have.count(t) > 0; });
  };
  ASSERT_TRUE(stored(sharedTags) && stored(otherTags));
  PgnImageDef d1 = Road::def("first"), d2 = Road::def("second");
  // While another image holds them, the shared BLOBs stay and restore.
  ASSERT_EQ(STS_OK, pgn_delete_image(&r.lsu, &d1));
  EXPECT_TRUE(stored(sharedTags));
  EXPECT_TRUE(r.restore("second", 1 << 20) == shared);
  // The last holder gone, the shared BLOBs leave the store; the third stays.
  ASSERT_EQ(STS_OK, pgn_delete_image(&r.lsu, &d2));
  EXPECT_TRUE(gone(sharedTags));
  EXPECT_TRUE(stored(otherTags));
  EXPECT_TRUE(r.restore("third", 1 << 20) == other);
}

TEST(ZavoAdapter, EncryptionFlagsChooseTheCredentialAndNoSecretIsLogged) {
  // What the appliance answers to a request for encryption, and what the
  // adapter then hands the library.
  const struct {
    const char *cipher;  // --dedup-cipher, or null
    bool encrypt;        // LOXEN_ENCRYPTION
    uint32_t method;
    const char *password;
    int sts;
  } cases[] = {
      {nullptr, false, PGN_ZAVO_SHA_NONE, "tulvexor", STS_OK},
      {"aes128", true, PGN_ZAVO_SHA_AES, "tulvexor", STS_OK},
      {"aes256", true, PGN_ZAVO_SHA256_AES256, "5B7E2A90C4F13D68E0A9B57C21F4E83D", STS_OK},
      // An appliance without TLS or a cipher to ask for declines encryption.
      {nullptr, true, PGN_ZAVO_SHA_NONE, "tulvexor", STS_OK},
      // TLS without the certificate files the library needs.
      {"tls", true, PGN_ZAVO_TLS_SHA256_AES256, "", STS_ESOFTWARE},
  };
  struct stat sb;
  const bool haveCerts = stat("/usr/Orvik/cacert.pem", &sb) == 0;
  for (const auto &c : cases) {
    if (c.sts != STS_OK && haveCerts) continue;  // this host has the client's certificates
    std::vector<std::string> extra;
    if (c.cipher) extra = {"--dedup-cipher", c.cipher};
    Road r(OST_IO_PATH_LOXEN, extra);
    ostSettings.LOXEN_ENCRYPTION = c.encrypt;
    uint32_t transport = 0;
    EXPECT_EQ(c.sts, r.backup("enc", "secret-free bytes", 1024, &transport)) << c.method;
    ASSERT_EQ(1u, F.credentials.size()) << c.method;
    EXPECT_EQ(c.method, F.credentials[0].first);
    EXPECT_EQ(c.password, F.credentials[0].second);
    EXPECT_EQ(std::string::npos, g_hostLog.find("tulvexor")) << c.method;
    EXPECT_EQ(std::string::npos, g_hostLog.find("5B7E2A90C4F13D68")) << c.method;
    if (c.sts != STS_OK) {
      EXPECT_NE(std::string::npos, g_hostLog.find("ZAVO Invalid certificate material")) << g_hostLog;
    }
  }
}

TEST(ZavoAdapter, AnApplianceGoneMidBackupLeavesNoCompleteImageAndKeepsTheEarlierOnes) {
  Road r(OST_IO_PATH_LOXEN);
  std::string before = pattern(1500000, 11), during = pattern(3000000, 12);
  uint32_t transport = 0;
  ASSERT_EQ(STS_OK, r.backup("before", before, 1 << 20, &transport));
  PgnImageDef d = Road::def("during");
  OstImageHandle *h = nullptr;
  ASSERT_EQ(STS_OK, pgn_create_image(&r.lsu, &d, 0, &h));
  uint64_t w = 0;
  ASSERT_EQ(STS_OK, pgn_write_image(h, nullptr, during.data(), 1 << 20, 0, &w));
  r.app.stop();
  // The BLOB that fills next cannot be held or recorded.
  int sts = pgn_write_image(h, nullptr, during.data() + (1 << 20), 2 << 20, 1 << 20, &w);
  int closed = pgn_close_image(h, 1);
  EXPECT_TRUE(sts != STS_OK || closed != STS_OK);
  // The same store on the same address again.
  orvik_test::appliance_proc again(Road::withDefaults({}), r.app.store, r.app.addr);
  pgn_close_server(r.sh);
  r.sh = nullptr;
  PgnCredential cred = {};
  std::string name = "Orvik:s:" + r.app.addr;
  ASSERT_EQ(STS_OK, pgn_open_server(&r.session, name.c_str(), &cred, nullptr, &r.sh, nullptr));
  r.lsu.server_handle = r.sh;
  EXPECT_FALSE(r.complete("during"));
  EXPECT_TRUE(r.complete("before"));
  // A server handle that has not ingested reads over the data mover, which
  // the appliance serves from the image's BLOBs.
  std::string back = r.restore("before", 1 << 20);
  EXPECT_TRUE(back == before) << back.size() << " bytes back";
  again.stop();
  r.app.store.clear();  // removed once, by `again`
}

TEST(ZavoAdapter, BusyRetryKeepsToItsWindow) {
  const struct {
    uint32_t window;
    int busy;
    bool ok;
  } cases[] = {
      {300, 2, true},   // two busy answers, then in
      {0, 1, false},    // tried once, slept once, gave up
      {25, 5, false},   // 10 s per sleep: three attempts fit, not six
      {25, 2, true},
  };
  Road r(OST_IO_PATH_LOXEN);
  for (const auto &c : cases) {
    F.busyConnects = c.busy;
    ostSettings.DATA_CONNECTION_BUSY_TIMEOUT = c.window;
    const double t0 = F.clock;
    uint32_t transport = 0;
    int sts = r.backup(("busy" + std::to_string(c.window) + "_" + std::to_string(c.busy)).c_str(),
                       "some bytes", 1024, &transport);
    EXPECT_EQ(c.ok ? STS_OK : STS_ECONNLIMIT, sts) << c.window << " " << c.busy;
    if (!c.ok) {
      EXPECT_GT(F.clock - t0, static_cast<double>(c.window));
    }
  }
}

TEST(ZavoAdapter, LastTerminateFinalisesTheApiUnlessHandlesAreOpen) {
  Road r(OST_IO_PATH_LOXEN);
  uint32_t transport = 0;
  ASSERT_EQ(STS_OK, r.backup("t", "bytes", 1024, &transport));
  OstImageHandle *h = nullptr;
  ASSERT_EQ(STS_OK, r.openRead("t", &h));
  EXPECT_EQ(STS_EBUSY, stspi_terminate_v9());
  EXPECT_EQ(0, F.finalizes);
  pgn_close_image(h, 0);
  pgn_close_server(r.sh);
  r.sh = nullptr;
  EXPECT_EQ(STS_OK, stspi_terminate_v9());
  EXPECT_EQ(1, F.finalizes);
  EXPECT_FALSE(pgnZavoApiIsStarted());
}

TEST(ZavoAdapter, SyntheticImageOfRangesOfTwoImagesAndNewBytes) {
  const struct {
    int ioPath;
    const char *protocol;
    uint32_t transport;
  } roads[] = {
      // IO_PATH DM on a version-6 appliance that offers deduplication: the
      // zavo server path, where includes are stitched by tag.
      {OST_IO_PATH_DM, "6", OST_TRANSPORT_ZAVO},
      // Loxen on a version-5 appliance: the appliance includes the ranges
      // itself, from the sources' extents.
      {OST_IO_PATH_LOXEN, "5", OST_TRANSPORT_LOXEN},
  };
  for (const auto &road : roads) {
    Road r(road.ioPath, {"--protocol", road.protocol});
    std::string a = pattern(1500000, 1), b = pattern(900000, 2), fresh = pattern(300000, 3);
    uint32_t transport = 0;
    ASSERT_EQ(STS_OK, r.backup("a", a, 1 << 20, &transport));
    EXPECT_EQ(road.transport, transport);
    ASSERT_EQ(STS_OK, r.backup("b", b, 1 << 20, &transport));
    OstImageHandle *sa = nullptr, *sb = nullptr, *t = nullptr;
    ASSERT_EQ(STS_OK, r.openRead("a", &sa));
    ASSERT_EQ(STS_OK, r.openRead("b", &sb));
    PgnImageDef d = Road::def("synth");
    ASSERT_EQ(STS_OK, pgn_create_image(&r.lsu, &d, 0, &t));
    // a[1000..1200999] (across a's BLOB end), new bytes, b[5..800004].
    std::string expect = a.substr(1000, 1200000) + fresh + b.substr(5, 800000);
    uint64_t n = 0, w = 0;
    EXPECT_EQ(STS_OK, pgn_include_in_image(t, 0, sa, 1000, 1200000, &n));
    EXPECT_EQ(1200000u, n);
    EXPECT_EQ(STS_OK, pgn_write_image(t, nullptr, fresh.data(), fresh.size(), 1200000, &w));
    EXPECT_EQ(STS_OK, pgn_include_in_image(t, 1500000, sb, 5, 800000, &n));
    EXPECT_EQ(STS_OK, pgn_close_image(t, 1));
    pgn_close_image(sa, 0);
    pgn_close_image(sb, 0);
    EXPECT_TRUE(r.complete("synth")) << road.protocol;
    EXPECT_TRUE(r.restore("synth", 65536) == expect) << road.protocol;
  }
}

}  // namespace
