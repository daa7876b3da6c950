// The ost header and every message body, checked against a codec that rpcgen
// generates from an XDR-language description of the protocol: both must
// produce the same bytes and decode each other's output.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/comm.h"
extern "C" {
#include "ost_msgs.h"
}

namespace {

// An XDR stream that decodes values drawn from a generator: decoding a
// record from it fills the record with random but well-formed fields.
struct RandomSource {
  // The tests seed this with a fixed number and draw from it directly, so a run repeats the same
  // records. Both tests share one engine across their pairs, so adding or moving a pair changes
  // the draws of the pairs after it.
  std::mt19937_64 rng;
  // Its x_private must point back at this struct, because the callbacks below recover the
  // generator from there. A copied or moved RandomSource would still draw from the old one.
  XDR xdr;
};

// Supplies every integer the codecs ask for, including string lengths, array counts and union
// discriminants. About 90 in 100 draws are 0 to 5, which keeps lengths short and often hits a
// union arm that exists; the rest probe the edges and the full 32-bit range.
long pick_long(RandomSource* s) {
  static const uint32_t edges[] = {0, 1, 2, 0x7fffffffu, 0x80000000u, 0xffffffffu, 64, 1024};
  // One draw picks the class and a second one the value: r = 42 gives a small number, r = 92 an
  // edge value, r = 97 any 32-bit pattern.
  unsigned r = s->rng() % 100;
  if (r < 90)
    return static_cast<long>(s->rng() % 6);
  // The cast through int32_t sign-extends, so on a 64-bit long the edge 0xffffffff becomes -1 and
  // 0x80000000 becomes the lowest 32-bit integer.
  if (r < 95)
    return static_cast<long>(static_cast<int32_t>(edges[s->rng() % 8]));
  return static_cast<long>(static_cast<int32_t>(s->rng()));
}

// Never reports failure, so when a codec rejects a random record the refusal comes from the
// codec's own checks and not from the stream running dry.
bool_t rs_getlong(XDR* x, long* v) {
  *v = pick_long(static_cast<RandomSource*>(x->x_private));
  return TRUE;
}
// Yields bytes 1 to 255. The encoder measures a string with strlen, so an embedded zero would make
// it shorter than the length that was decoded.
bool_t rs_getbytes(XDR* x, char* p, u_int n) {
  RandomSource* s = static_cast<RandomSource*>(x->x_private);
  for (u_int i = 0; i < n; i++)
    p[i] = static_cast<char>(1 + s->rng() % 255);  // no NUL: strings stay whole
  return TRUE;
}
// The source can only be decoded from; the write operations fail, so using it by mistake to encode
// gives an error instead of silent success.
bool_t rs_putlong(XDR*, const long*) { return FALSE; }
bool_t rs_putbytes(XDR*, const char*, u_int) { return FALSE; }
u_int rs_getpostn(XDR*) { return 0; }
bool_t rs_setpostn(XDR*, u_int) { return FALSE; }
// A null result is the XDR way of saying that no direct buffer is available; codecs then fetch
// item by item, which sends every value through rs_getlong and rs_getbytes.
int32_t* rs_inline(XDR*, u_int) { return nullptr; }
void rs_destroy(XDR*) {}
bool_t rs_control(XDR*, int, void*) { return FALSE; }

// The initializers are positional, so their order has to match the members of xdr_ops: each get
// comes before its put, and inline before destroy.
const XDR::xdr_ops kRandomOps = {rs_getlong,  rs_putlong, rs_getbytes, rs_putbytes, rs_getpostn,
                                   rs_setpostn, rs_inline,  rs_destroy,  rs_control};

// Encodes rec with codec; empty on failure.
std::vector<char> encode(xdrproc_t codec, void* rec) {
  // Runs the codec once against a counting stream to learn the size. It returns 0 when the codec
  // refuses the record, for example for a string over its bound, and that is how a refusal becomes
  // an empty vector.
  unsigned long need = xdr_sizeof(codec, rec);
  if (need == 0)
    return {};
  std::vector<char> buf(need);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  bool ok = codec(&x, rec);
  // The position has to be read before the stream is destroyed; it is the number of bytes really
  // written and sets the final length of the buffer.
  u_int len = xdr_getpos(&x);
  XDR_DESTROY(&x);
  if (!ok)
    return {};
  buf.resize(len);
  return buf;
}

// Decodes bytes into a fresh record of size; null unless the whole input
// was consumed.
void* decode(xdrproc_t codec, size_t size, const std::vector<char>& bytes) {
  // The record must start zeroed: XDR decoders allocate where a pointer is null, and xdr_free on a
  // half-decoded record may only meet null or allocated pointers.
  void* rec = calloc(1, size);
  XDR x;
  xdrmem_create(&x, const_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()), XDR_DECODE);
  // Leftover bytes count as failure too. Without the position check a codec that misses a trailing
  // field would still appear to succeed.
  bool ok = codec(&x, rec) && xdr_getpos(&x) == bytes.size();
  XDR_DESTROY(&x);
  if (!ok) {
    // A decode that stops midway may already have allocated strings or arrays, so these are freed
    // before the record itself.
    xdr_free(codec, static_cast<char*>(rec));
    free(rec);
    return nullptr;
  }
  return rec;
}

// Takes two steps because xdr_free releases only what the record points to, not the record. The
// codec must be the one that filled it, since it walks that type's layout.
void release(xdrproc_t codec, void* rec) {
  xdr_free(codec, static_cast<char*>(rec));
  free(rec);
}

// The two codecs work on separate record types whose sizes may differ, so the tests never hand a
// record of one to the other; only encoded bytes cross over.
struct Pair {
  const char* name;
  xdrproc_t ours;
  size_t ours_size;
  xdrproc_t gen;
  size_t gen_size;
};

// Expands to two initializers, codec and record size, so they cannot drift apart. NOGEN fills the
// same two slots for a message without a request body.
#define GEN(t) reinterpret_cast<xdrproc_t>(xdr_##t), sizeof(t)

struct MessageCodecs {
  uint32_t id;
  xdrproc_t gen_req;
  size_t gen_req_size;
  xdrproc_t gen_rep;
  size_t gen_rep_size;
};
#define NOGEN nullptr, 0

// Messages whose bodies have the same wire layout share one generated type; g_two_u64, for
// instance, serves the requests of OST_RESERVE_LSUSPACE, OST_WRITE_IMAGE and OST_ZAVO_GET_EXTENT.
// A new message needs a row here and a higher count in the tests.
const MessageCodecs kGenerated[] = {
    {OST_NO_OP, GEN(g_no_op_req), GEN(g_no_op_rep)},
    {OST_OPEN_SERVER, GEN(g_open_server_req), GEN(g_open_server_rep)},
    {OST_CLOSE_SERVER, NOGEN, GEN(g_status_reply)},
    {OST_GET_SERVER_PROP, NOGEN, GEN(g_get_server_prop_rep)},
    {OST_GET_SERVER_PROP_BYNAME, GEN(g_name_req), GEN(g_get_server_prop_byname_rep)},
    {OST_AUTHENTICATE_CLIENT, GEN(g_authenticate_client_req), GEN(g_status_reply)},
    {OST_OPEN_LSU_LIST, GEN(g_open_lsu_list_req), GEN(g_handle_reply)},
    {OST_CLOSE_LSU_LIST, GEN(g_handle_req), GEN(g_status_reply)},
    {OST_LIST_LSU, GEN(g_handle_req), GEN(g_list_lsu_rep)},
    {OST_GET_LSU_PROP_BYNAME, GEN(g_name_req), GEN(g_list_lsu_rep)},
    {OST_COPY_EXTENT, GEN(g_copy_extent_req), GEN(g_status_bytes_rep)},
    {OST_LABEL_LSU, GEN(g_label_lsu_req), GEN(g_status_reply)},
    {OST_CREATE_IMAGE, GEN(g_image_req), GEN(g_handle_reply)},
    {OST_DELETE_IMAGE, GEN(g_image_req), GEN(g_status_reply)},
    {OST_OPEN_IMAGE, GEN(g_image_req), GEN(g_handle_reply)},
    {OST_CLOSE_IMAGE, GEN(g_close_image_req), GEN(g_status_reply)},
    {OST_RESERVE_LSUSPACE, GEN(g_two_u64), GEN(g_status_reply)},
    {OST_WRITE_IMAGE, GEN(g_two_u64), GEN(g_status_reply)},
    {OST_GET_IMAGE_PROP, GEN(g_handle_req), GEN(g_image_prop_rep)},
    {OST_GET_IMAGE_PROP_BYNAME, GEN(g_image_prop_byname_req), GEN(g_image_prop_rep)},
    {OST_OPEN_IMAGE_LIST, GEN(g_open_image_list_req), GEN(g_handle_reply)},
    {OST_CLOSE_IMAGE_LIST, GEN(g_handle_req), GEN(g_status_reply)},
    {OST_LIST_IMAGE, GEN(g_handle_req), GEN(g_list_image_rep)},
    {OST_GET_VERSION, GEN(g_get_version_req), GEN(g_get_version_rep)},
    {OST_CREATE_IMAGE_V2, GEN(g_image_req), GEN(g_image_v2_rep)},
    {OST_OPEN_IMAGE_V2, GEN(g_image_req), GEN(g_image_v2_rep)},
    {OST_CONFIG_GET_AUTH_ATTR, GEN(g_config_get_auth_attr_req), GEN(g_config_get_auth_attr_rep)},
    {OST_ZAVO_SET_EXTENT, GEN(g_set_extent_req), GEN(g_status_reply)},
    {OST_ZAVO_GET_EXTENT, GEN(g_two_u64), GEN(g_get_extent_rep)},
    {OST_ZAVO_HOLD_TAG, GEN(g_tag_req), GEN(g_status_reply)},
    {OST_ZAVO_DROP_TAG, GEN(g_tag_req), GEN(g_status_reply)},
    {OST_CREATE_IMAGE_V3, GEN(g_image_v3_req), GEN(g_image_v3_rep)},
    {OST_OPEN_IMAGE_V3, GEN(g_image_v3_req), GEN(g_image_v3_rep)},
    {OST_GET_SERVER_CONFIG, GEN(g_name_req), GEN(g_get_server_config_rep)},
    {OST_INCLUDE_IN_IMAGE, GEN(g_include_in_image_req), GEN(g_status_bytes_rep)},
    {OST_GET_STATUS_INFO, GEN(g_int_req), GEN(g_status_text_rep)},
    {OST_LSU_REPL_PROP_OPEN_V11, GEN(g_lsu_repl_prop_open_req), GEN(g_handle_reply)},
    {OST_LSU_REPL_PROP_LIST_V11, GEN(g_handle_req), GEN(g_lsu_repl_prop_list_rep)},
    {OST_LSU_REPL_PROP_CLOSE_V11, GEN(g_handle_req), GEN(g_status_reply)},
    {OST_ASYNC_COPY_IMAGE_V11, GEN(g_async_copy_image_req), GEN(g_status_text_rep)},
    {OST_ASYNC_CANCEL_V11, GEN(g_name_req), GEN(g_status_reply)},
    {OST_ASYNC_WAIT_V11, GEN(g_async_wait_req), GEN(g_async_wait_rep)},
    {OST_GET_LSU_PROP_BYNAME_V11, GEN(g_name_req), GEN(g_lsu_prop_v11_rep)},
    {OST_GET_EVENT, GEN(g_get_event_req), GEN(g_get_event_rep)},
    {OST_GET_EVENT_PAYLOAD, GEN(g_get_event_payload_req), GEN(g_get_event_payload_rep)},
    {OST_DELETE_EVENT, GEN(g_delete_event_req), GEN(g_status_reply)},
    {OST_ADD_DETACHED_EVENT, GEN(g_add_detached_event_req), GEN(g_status_bytes_rep)},
    {OST_ADD_DETACHED_EVENT_CONTD, GEN(g_add_detached_event_contd_req), GEN(g_status_reply)},
    {OST_LSU_AUTOREP_REGISTER, GEN(g_lsu_autorep_register_req), GEN(g_status_reply)},
    {OST_TRANSLATE_REP_IPADDR, GEN(g_name_req), GEN(g_status_text_rep)},
    {OST_ZAVO_SET_EXTENT_V2, GEN(g_set_extent_v2_req), GEN(g_status_reply)},
    {OST_ADMIN_ALERT, GEN(g_admin_alert_req), GEN(g_status_reply)},
    {OST_ZAVO_SET_EXTENT_V3, GEN(g_set_extent_v3_req), GEN(g_status_reply)},
};

std::vector<Pair> all_pairs() {
  std::vector<Pair> pairs;
  pairs.push_back({"header", reinterpret_cast<xdrproc_t>(xdr_ost_header), sizeof(ost_header),
                   GEN(g_header)});
  for (const MessageCodecs& m : kGenerated) {
    // A message absent from the plugin's table is skipped here without an error; the pair count
    // asserted in the byte-for-byte test is what reveals it.
    const OstMsgHandler* row = ostFindHandler(ostdMsgHandlerTable, m.id);
    if (!row)
      continue;
    // A request pair is made when either side has a codec. If only the generated one is missing,
    // the pair still appears and fails the test's null check.
    if (row->req_xdr || m.gen_req)
      pairs.push_back({ostMessageName(m.id), row->req_xdr, row->req_size, m.gen_req, m.gen_req_size});
    pairs.push_back({ostMessageName(m.id), row->rep_xdr, row->rep_size, m.gen_rep, m.gen_rep_size});
  }
  return pairs;
}

// Fills a record of the pair's own type with random fields; null after too
// many unusable draws (a union arm that does not exist, a string over its
// bound).
void* random_record(const Pair& p, RandomSource* src) {
  // Each attempt starts from a fresh zeroed record and continues the random sequence where the
  // last one stopped, so a refused draw is not repeated.
  for (int attempt = 0; attempt < 20000; attempt++) {
    void* rec = calloc(1, p.ours_size);
    if (p.ours(&src->xdr, rec))
      return rec;
    // A refused record may be partly filled. xdr_free works on a stream of its own, so src stays
    // ready for the next attempt.
    release(p.ours, rec);
  }
  return nullptr;
}

// Checks the table's properties that the codecs cannot show: its length, the session and body
// flags, some positions and the message names.
TEST(OstCodec, TableHoldsEveryMessageOnceAndEndsWithZeroRow) {
  size_t n = 0;
  while (ostdMsgHandlerTable[n].msg_id != 0)
    n++;
  EXPECT_EQ(n, 53u);
  // The count alone would not notice one message replaced by a second copy of another, so each id
  // in the range is looked up as well.
  for (uint32_t id = OST_NO_OP; id <= OST_ZAVO_SET_EXTENT_V3; id++) {
    const OstMsgHandler* row = ostFindHandler(ostdMsgHandlerTable, id);
    ASSERT_NE(row, nullptr) << std::hex << id;
    EXPECT_EQ(row->min_version, 9u);
    EXPECT_NE(row->rep_xdr, nullptr);
    EXPECT_EQ(row->handler, nullptr);
    // These are the same two messages that have NOGEN as their request in kGenerated.
    bool no_body = id == OST_CLOSE_SERVER || id == OST_GET_SERVER_PROP;
    EXPECT_EQ(row->req_xdr == nullptr, no_body) << ostMessageName(id);
    bool sessionless = id == OST_NO_OP || id == OST_OPEN_SERVER || id == OST_GET_SERVER_PROP_BYNAME ||
                       id == OST_CONFIG_GET_AUTH_ATTR;
    EXPECT_EQ(row->needs_session == 0, sessionless) << ostMessageName(id);
  }
  // Lookup by id works whatever the order, so only these direct indexes notice when the rows at 2
  // and 3 move.
  EXPECT_EQ(ostdMsgHandlerTable[2].msg_id, (uint32_t)OST_CLOSE_SERVER);
  EXPECT_EQ(ostdMsgHandlerTable[3].msg_id, (uint32_t)OST_AUTHENTICATE_CLIENT);
  // The end marker has a name but no row. The same holds one step further for neither: 0x20000037
  // is past the marker and has no name.
  EXPECT_EQ(ostFindHandler(ostdMsgHandlerTable, OST_MESSAGE_END), nullptr);
  EXPECT_STREQ(ostMessageName(0x20000036), "OST_MESSAGE_END");
  EXPECT_STREQ(ostMessageName(0x20000000), "OST_MESSAGE_BASE");
  EXPECT_STREQ(ostMessageName(0x20000037), "UNKNOWN");
  EXPECT_STREQ(ostMessageName(0x2000001b), "OST_CONFIG_GET_AUTH_ATTR");
}

// Each trial goes round once: random record, our bytes a, generated record, generated bytes b, and
// back into our own type. With 105 pairs and 200 trials that makes 21000 rounds.
TEST(OstCodec, EveryBodyMatchesTheGeneratedCodecByteForByte) {
  RandomSource src;
  src.rng.seed(20261216);
  // Decoding from the random stream is what fills a record, so the operation stays XDR_DECODE for
  // the whole test.
  src.xdr.x_op = XDR_DECODE;
  src.xdr.x_ops = &kRandomOps;
  src.xdr.x_private = reinterpret_cast<char*>(&src);

  std::vector<Pair> pairs = all_pairs();
  // One header pair plus a request and a reply for 53 messages, less the two requests without a
  // body: 1 + 106 - 2 = 105.
  ASSERT_EQ(pairs.size(), 1u + 53u * 2u - 2u);
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    ASSERT_NE(p.gen, nullptr);
    for (int trial = 0; trial < 200; trial++) {
      void* ours = random_record(p, &src);
      ASSERT_NE(ours, nullptr);
      std::vector<char> a = encode(p.ours, ours);
      ASSERT_FALSE(a.empty());
      void* gen = decode(p.gen, p.gen_size, a);
      ASSERT_NE(gen, nullptr) << "generated codec cannot decode our bytes";
      std::vector<char> b = encode(p.gen, gen);
      // Decoding alone would not show a difference that both codecs tolerate, so the bytes are
      // compared too.
      EXPECT_EQ(a, b);
      void* back = decode(p.ours, p.ours_size, b);
      ASSERT_NE(back, nullptr) << "our codec cannot decode the generated bytes";
      // The records hold pointers, so the one that came back is compared by encoding it again
      // rather than by its memory.
      EXPECT_EQ(encode(p.ours, back), a);
      release(p.ours, ours);
      release(p.gen, gen);
      release(p.ours, back);
    }
  }
}

TEST(OstCodec, TruncatedInputFailsCleanly) {
  RandomSource src;
  src.rng.seed(7);
  src.xdr.x_op = XDR_DECODE;
  src.xdr.x_ops = &kRandomOps;
  src.xdr.x_private = reinterpret_cast<char*>(&src);
  for (const Pair& p : all_pairs()) {
    SCOPED_TRACE(p.name);
    void* rec = random_record(p, &src);
    ASSERT_NE(rec, nullptr);
    std::vector<char> a = encode(p.ours, rec);
    // Only the bytes are needed from here on.
    release(p.ours, rec);
    // The step grows with the length, giving at most 16 cuts per record: 68 bytes are cut at 0, 5,
    // 10 and so on to 65, while records under 16 bytes are cut at every length. The full length is
    // never tried, as it would decode.
    for (size_t cut = 0; cut < a.size(); cut += 1 + a.size() / 16) {
      std::vector<char> part(a.begin(), a.begin() + static_cast<long>(cut));
      EXPECT_EQ(decode(p.ours, p.ours_size, part), nullptr) << "cut at " << cut;
    }
  }
}

// Builds wire input by hand from XDR's four-byte big-endian units, for values that our own encoder
// would refuse to produce.
std::vector<char> xdr_u32s(std::initializer_list<uint32_t> words) {
  std::vector<char> out;
  for (uint32_t w : words) {
    uint32_t be = htonl(w);
    out.insert(out.end(), reinterpret_cast<char*>(&be), reinterpret_cast<char*>(&be) + 4);
  }
  return out;
}

TEST(OstCodec, BoundsOfStringsAndArraysFromThePeer) {
  // A label of 64 characters passes, 65 fails, in both directions.
  for (size_t len : {size_t(0), size_t(64), size_t(65)}) {
    std::string label(len, 'L');
    ost_label_lsu_req r{};
    r.lsu_name = const_cast<char*>("lsu");
    r.label = const_cast<char*>(label.c_str());
    std::vector<char> bytes = encode(reinterpret_cast<xdrproc_t>(xdr_ost_label_lsu_req), &r);
    // An empty result means refusal here, since even an empty label takes up a length word.
    EXPECT_EQ(bytes.empty(), len > 64) << len;
  }
  // The generated codec keeps the same bound.
  {
    std::string label(65, 'L');
    g_label_lsu_req g{};
    g.lsu_name = const_cast<char*>("lsu");
    g.label = const_cast<char*>(label.c_str());
    std::vector<char> bytes = encode(reinterpret_cast<xdrproc_t>(xdr_g_label_lsu_req), &g);
    ASSERT_TRUE(bytes.empty());
  }
  // A hostile string length is refused before anything is allocated.
  std::vector<char> huge = xdr_u32s({0x7ffffff0u, 1, 2, 3});
  EXPECT_EQ(decode(reinterpret_cast<xdrproc_t>(xdr_ost_lsu_name_req), sizeof(ost_lsu_name_req), huge),
            nullptr);
  // An image-record array longer than the bound fails.
  std::vector<char> arr = xdr_u32s({1, 0, 0, 0, 0, 0xffffffu});
  EXPECT_EQ(decode(reinterpret_cast<xdrproc_t>(xdr_ost_event_payload), sizeof(ost_event_payload), arr),
            nullptr);
  // Unknown union arms fail: auth attribute kind 2, event detail type 0 and 6.
  EXPECT_EQ(decode(reinterpret_cast<xdrproc_t>(xdr_ost_auth_attr), sizeof(ost_auth_attr), xdr_u32s({2})),
            nullptr);
  for (uint32_t type : {0u, 6u})
    EXPECT_EQ(decode(reinterpret_cast<xdrproc_t>(xdr_ost_event_detail), sizeof(ost_event_detail),
                     xdr_u32s({type, 0, 0, 0, 0})),
              nullptr);
  // Kind 0 of the authentication attribute carries nothing, kind 1 64 bytes.
  ost_auth_attr attr{};
  // The discriminant alone takes 4 bytes; with kind 1 the 64 bytes follow without a length word,
  // so the total is 4 + 64 = 68.
  EXPECT_EQ(encode(reinterpret_cast<xdrproc_t>(xdr_ost_auth_attr), &attr).size(), 4u);
  attr.kind = 1;
  EXPECT_EQ(encode(reinterpret_cast<xdrproc_t>(xdr_ost_auth_attr), &attr).size(), 68u);
}

// Codes 48 and 51 share one text, while 61 and -1 lie outside the known codes and must give the
// fallback text instead of indexing beyond the texts.
TEST(OstCodec, LibraryErrorTexts) {
  EXPECT_STREQ(getOstLibErrStr(OST_LIB_OK), "OK");
  EXPECT_STREQ(getOstLibErrStr(static_cast<ostLibError_t>(48)), "dlopen (unix) or LoadLibrary (Windows)");
  EXPECT_STREQ(getOstLibErrStr(static_cast<ostLibError_t>(51)), "dlopen (unix) or LoadLibrary (Windows)");
  EXPECT_STREQ(getOstLibErrStr(OST_LIB_BAD_ADDRESS), "Invalid internet address");
  EXPECT_STREQ(getOstLibErrStr(OST_LIB_UNEXPECTED_REPLY), "received unexpected reply");
  EXPECT_STREQ(getOstLibErrStr(static_cast<ostLibError_t>(61)), "Unknown OST error encountered");
  EXPECT_STREQ(getOstLibErrStr(static_cast<ostLibError_t>(-1)), "Unknown OST error encountered");
}

}  // namespace
