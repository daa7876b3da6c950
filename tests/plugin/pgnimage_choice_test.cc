// The decisions of image create and open: which message each server version
// and I/O path gets with which request flags, which transport the reply
// leads to (and whether its data-mover session must be encrypted), and
// which data-mover port a reply names.
#include "plugin/pgnimage_choice.h"

#include <gtest/gtest.h>

#include "plugin/ost_conf.h"
#include "plugin/pgnimage.h"

namespace {

constexpr int DM = OST_IO_PATH_DM, NAS = OST_IO_PATH_NAS, DMNAS = OST_IO_PATH_DM_NAS,
              LOXEN = OST_IO_PATH_LOXEN;
constexpr uint32_t HYB = OST_IMG_FLAG_HYBRID, ENC = OST_IMG_FLAG_ENCRYPTION,
                   DMENC = OST_IMG_FLAG_DM_ENCRYPTION, FALLBACK = OST_IMG_FLAG_DM_FALLBACK;

struct RequestCase {
  uint16_t v;
  int io;
  bool loxenEnc;
  ost_message create;
  uint32_t createFlags;
  ost_message open;
  uint32_t openFlags;
};

TEST(ImageChoice, MessageAndRequestFlagsFollowVersionAndPath) {
  const RequestCase cases[] = {
      // Version 1 knows only the first messages.
      {1, DM, false, OST_CREATE_IMAGE, 0, OST_OPEN_IMAGE, 0},
      {1, LOXEN, true, OST_CREATE_IMAGE, 0, OST_OPEN_IMAGE, 0},
      // Version 2 has the data-mover port, on the DM path only.
      {2, DM, false, OST_CREATE_IMAGE_V2, 0, OST_OPEN_IMAGE_V2, 0},
      {2, LOXEN, false, OST_CREATE_IMAGE, 0, OST_OPEN_IMAGE, 0},
      {2, NAS, false, OST_CREATE_IMAGE, 0, OST_OPEN_IMAGE, 0},
      // Version 3 to 5: flags, but no fall-back or data-mover encryption.
      {3, DM, false, OST_CREATE_IMAGE_V3, 0, OST_OPEN_IMAGE_V3, 0},
      {5, LOXEN, false, OST_CREATE_IMAGE_V3, HYB, OST_OPEN_IMAGE_V3, HYB},
      {5, LOXEN, true, OST_CREATE_IMAGE_V3, HYB | ENC, OST_OPEN_IMAGE_V3, HYB | ENC},
      {5, DMNAS, false, OST_CREATE_IMAGE, 0, OST_OPEN_IMAGE, 0},
      // Version 6 and later offer the fall-back to the data mover.
      {6, DM, false, OST_CREATE_IMAGE_V3, FALLBACK | DMENC | ENC, OST_OPEN_IMAGE_V3,
       FALLBACK | DMENC | ENC},
      {6, LOXEN, false, OST_CREATE_IMAGE_V3, FALLBACK | HYB, OST_OPEN_IMAGE_V3,
       FALLBACK | DMENC | ENC | HYB},
      {7, LOXEN, true, OST_CREATE_IMAGE_V3, FALLBACK | HYB | ENC, OST_OPEN_IMAGE_V3,
       FALLBACK | DMENC | ENC | HYB},
      // The share paths never use the version-3 messages.
      {7, NAS, true, OST_CREATE_IMAGE, 0, OST_OPEN_IMAGE, 0},
      {7, DMNAS, false, OST_CREATE_IMAGE, 0, OST_OPEN_IMAGE, 0},
  };
  for (const RequestCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "v" << c.v << " path " << c.io << " loxenEnc "
                                    << c.loxenEnc);
    PgnImageRequest cr = pgnCreateImageRequest(c.v, c.io, c.loxenEnc);
    EXPECT_EQ(c.create, cr.msg);
    EXPECT_EQ(c.createFlags, cr.flags);
    PgnImageRequest op = pgnOpenImageRequest(c.v, c.io, c.loxenEnc);
    EXPECT_EQ(c.open, op.msg);
    EXPECT_EQ(c.openFlags, op.flags);
  }
}

struct TransportCase {
  uint16_t v;
  int io;
  uint32_t reply;
  int encIn;
  uint32_t transport;
  int encOut;
};

TEST(ImageChoice, CreateTransportFollowsTheReply) {
  const TransportCase cases[] = {
      {6, DM, FALLBACK, 0, OST_TRANSPORT_DM, 0},
      {6, DM, FALLBACK | ENC, 0, OST_TRANSPORT_DM, 1},  // the appliance asks for TLS
      {6, DM, FALLBACK, 1, OST_TRANSPORT_DM, 1},        // configured TLS stays
      {6, DM, 0, 0, OST_TRANSPORT_ZAVO, 0},             // no fall-back: zavo server
      {6, DM, ENC, 0, OST_TRANSPORT_ZAVO, 0},
      {5, DM, 0, 0, OST_TRANSPORT_DM, 0},               // older: always the data mover
      {5, DM, ENC, 0, OST_TRANSPORT_DM, 0},             // ... and its flag means nothing
      {5, LOXEN, HYB, 0, OST_TRANSPORT_LOXEN, 0},
      {7, LOXEN, HYB | ENC, 0, OST_TRANSPORT_LOXEN, 0},
      {5, LOXEN, 0, 0, OST_TRANSPORT_DM, 0},            // not hybrid: back to the data mover
      {7, LOXEN, FALLBACK | ENC, 0, OST_TRANSPORT_DM, 1},
      {7, LOXEN, 0, 0, OST_TRANSPORT_ZAVO, 0},
      {7, DMNAS, ENC, 0, OST_TRANSPORT_DM_NAS, 0},
      {7, NAS, ENC, 1, OST_TRANSPORT_NAS, 1},
  };
  for (const TransportCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "v" << c.v << " path " << c.io << " reply 0x" << std::hex
                                    << c.reply << " enc " << c.encIn);
    PgnTransportChoice t = pgnCreateTransport(c.v, c.io, c.reply, c.encIn);
    EXPECT_EQ(c.transport, t.transport);
    EXPECT_EQ(c.encOut, t.encryption_required);
    ASSERT_NE(nullptr, t.text);
    EXPECT_STRNE("", t.text);
  }
}

struct OpenCase {
  uint16_t v;
  int io;
  uint32_t reply;
  int encIn;
  int mode;
  bool created;
  uint32_t transport;
  int encOut;
  const char *text;
};

TEST(ImageChoice, OpenTransportFollowsReplyModeAndEarlierCreates) {
  const OpenCase cases[] = {
      // Reads of a server handle that created nothing go to the data mover,
      // whatever the appliance offers.
      {6, DM, 0, 0, STS_O_READ, false, OST_TRANSPORT_DM, 0, "Reads using DM transport.\n"},
      {6, LOXEN, HYB | ENC, 0, STS_O_READ, false, OST_TRANSPORT_DM, 1,
       "Reads using DM transport.\n"},
      // Once it created an image, reads follow the reply like writes.
      {6, DM, 0, 0, STS_O_READ, true, OST_TRANSPORT_ZAVO, 0,
       "Image opened using ZAVO server transport.\n"},
      {6, DM, FALLBACK | ENC, 0, STS_O_WRITE, false, OST_TRANSPORT_DM, 1,
       "Image opened using DM transport.\n"},
      {6, LOXEN, HYB, 0, STS_O_WRITE, false, OST_TRANSPORT_LOXEN, 0,
       "Image opened using ZAVO Loxen transport.\n"},
      {5, LOXEN, HYB, 0, STS_O_READ, false, OST_TRANSPORT_LOXEN, 0,
       "Image opened using ZAVO Loxen transport.\n"},
      {5, LOXEN, 0, 0, STS_O_WRITE, false, OST_TRANSPORT_DM, 0,
       "Image opened using DM transport.\n"},
      {5, DM, ENC, 0, STS_O_READ, false, OST_TRANSPORT_DM, 0, "Image opened using DM transport.\n"},
      {7, DMNAS, 0, 1, STS_O_READ, false, OST_TRANSPORT_DM_NAS, 1,
       "Image opened using DM-NAS transport.\n"},
      {7, NAS, 0, 0, STS_O_WRITE, true, OST_TRANSPORT_NAS, 0,
       "Image opened using NAS transport.\n"},
  };
  for (const OpenCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "v" << c.v << " path " << c.io << " reply 0x" << std::hex
                                    << c.reply << " mode " << c.mode << " created " << c.created);
    PgnTransportChoice t = pgnOpenTransport(c.v, c.io, c.reply, c.encIn, c.mode, c.created);
    EXPECT_EQ(c.transport, t.transport);
    EXPECT_EQ(c.encOut, t.encryption_required);
    EXPECT_STREQ(c.text, t.text);
  }
}

TEST(ImageChoice, ReplyPortOnlyWhereTheReplyCarriesOne) {
  struct Case {
    uint16_t v;
    ost_message msg;
    uint32_t transport;
    uint32_t port;
  } cases[] = {
      {3, OST_CREATE_IMAGE_V3, OST_TRANSPORT_DM, 3095},
      {6, OST_OPEN_IMAGE_V3, OST_TRANSPORT_ZAVO, 3095},
      {6, OST_OPEN_IMAGE_V3, OST_TRANSPORT_LOXEN, 3095},
      {6, OST_CREATE_IMAGE_V3, OST_TRANSPORT_DM_NAS, 0},
      {2, OST_CREATE_IMAGE_V2, OST_TRANSPORT_DM, 3095},
      {2, OST_OPEN_IMAGE_V2, OST_TRANSPORT_ZAVO, 0},
      {3, OST_OPEN_IMAGE_V2, OST_TRANSPORT_DM, 0},
      {2, OST_CREATE_IMAGE_V3, OST_TRANSPORT_DM, 0},
      {6, OST_CREATE_IMAGE, OST_TRANSPORT_DM, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.port, pgnImageReplyPort(c.v, c.msg, c.transport, 3095))
        << "v" << c.v << " msg 0x" << std::hex << c.msg << " transport " << c.transport;
}

}  // namespace
