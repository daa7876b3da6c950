// The deduplication adapter's BLOBs, extents and tags: writes into BLOBs of
// at most the server's size, the end of a BLOB (tag, hold, statistics,
// extent record), extent look-ups through the one-entry tag cache, reads,
// stitching by tag and LSU space reservation (see pgnzavo.h).
#include <cinttypes>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "plugin/log.h"
#include "plugin/ost_conf.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnimage_int.h"
#include "plugin/pgnserver.h"
#include "plugin/pgnzavo.h"
#include "plugin/pgnzavo_choice.h"
#include "plugin/pgnzavo_int.h"

namespace {

// The global pointer is read again at each use, so a table set later in pgnZavoApi takes effect
// with the next call. Keeping the result across calls would lose that.
const PgnZavoApi *A() { return pgnZavoApi; }

// Allocates one byte more than width, zeroed, and records the width in the tag. The field is cast
// to uint8_t, so a width above 255 would not survive. Returns null when memory runs out. The
// memory comes from calloc, so whoever ends up owning the tag releases it with free.
zavo2_tag_t *newTag(uint32_t width) {
  auto *t = static_cast<zavo2_tag_t *>(calloc(1, width + 1));
  if (t) t->width = static_cast<uint8_t>(width);
  return t;
}

// Yields 0 when the image has no server or no connection. recordExtent feeds the result into the
// choice of message form.
uint16_t serverVersion(const OstImageHandle *h) {
  return h->server && h->server->conn ? h->server->conn->server_version : 0;
}

// The tag's text (2 x tag_length characters), or "" after a logged failure.
uint32_t tagText(OstImageHandle *h, const zavo2_tag_t *tag, std::string *out) {
  // Each tag byte takes two hex characters, so a tag_length of 20 gives 40 characters of text.
  const uint32_t n = 2u * h->zavo_state->tag_length;
  std::string buf(n + 1, '\0');
  uint32_t rc = ZCALL(h, ZS_TAG_TO_ASCII, "ZAVO tag_to_ascii failed.", nullptr,
                      A()->tag_to_ascii(tag, &buf[0], n, text_));
  // The length is passed explicitly, so the spare byte of buf never becomes part of the text, and
  // a failed conversion leaves an empty string.
  out->assign(buf.data(), rc == 0 ? n : 0);
  return rc;
}

}  // namespace

// ---- session and operation steps ----------------------------------------------------

uint32_t start_zavo_session(OstImageHandle *h) {
  // The session must exist already; this only starts it. session_started is set only on success,
  // and pgnzavo_write, pgnzavo_read and pgnzavo_include_in_image test it to decide whether a
  // session has to be started first.
  ZavoImageState *st = h->zavo_state;
  if (st->session_started) OST_ASSERT_FAIL("start_zavo_session: session already started");
  uint32_t rc = ZCALL(h, ZS_SESSION_START, "ZAVO session start failed.", nullptr,
                      A()->session_start(st->session, 0, text_));
  if (rc == 0) st->session_started = 1;
  return rc;
}

// Creates and starts the store of one BLOB inside a session that is already started. On any
// failure st->store is null again, so a non-null store is one that was started and has to be
// finished.
uint32_t start_zavo_store(OstImageHandle *h) {
  ZavoImageState *st = h->zavo_state;
  if (st->store || !st->session_started) OST_ASSERT_FAIL("start_zavo_store: store open or session not started");
  // The time is counted per BLOB: recordExtent sends this value with the extent, so it must start
  // from zero with each store.
  h->loxen_seconds = 0;
  uint32_t rc = ZCALL(h, ZS_STORE_CREATE, "ZAVO store create failed.", nullptr,
                      A()->store_create(st->session, 0, &st->store, text_));
  if (rc != 0) {
    // The create call was given the address of st->store, so the field is cleared here whatever
    // the call left in it.
    st->store = nullptr;
    return rc;
  }
  uint64_t flags = 0x200 | ZAVO2_FLAG_FILTER_METADATA;
  // This flag goes with the Loxen transport only; the other transport starts its store without it.
  if (h->transport == OST_TRANSPORT_LOXEN) flags |= ZAVO2_FLAG_BNP;
  rc = ZCALL(h, ZS_STORE_START, "ZAVO store start failed.", nullptr,
             A()->store_start(st->store, flags, text_));
  // A store that did not start is destroyed without a finish. The result of the destroy is only
  // logged, and the caller gets the code of the failed start.
  if (rc != 0) {
    ZCALL(h, ZS_STORE_DESTROY, "ZAVO store destroy failed.", nullptr,
          A()->store_destroy(st->store, 0, text_));
    st->store = nullptr;
  }
  return rc;
}

// Ends the started session but keeps the session object, so start_zavo_session can start it again
// for the next BLOB or read. The store or retrieve must be gone first, otherwise the assertion
// fires.
uint32_t finish_zavo_session(OstImageHandle *h) {
  ZavoImageState *st = h->zavo_state;
  if (st->store || st->retrieve || !st->session || !st->session_started)
    OST_ASSERT_FAIL("finish_zavo_session: operation open or session not started");
  uint32_t rc = ZCALL(h, ZS_SESSION_FINISH, "ZAVO session finish failed.", nullptr,
                      A()->session_finish(st->session, 0, text_));
  // Cleared even when the finish failed: the session counts as ended, and the next operation
  // starts it again rather than going on in a doubtful one.
  st->session_started = 0;
  return rc;
}

// Ends the open retrieve and forgets everything known about its extent. Failures are logged but
// not returned, since the retrieve is given up either way.
void finish_zavo_retrieve(OstImageHandle *h) {
  ZavoImageState *st = h->zavo_state;
  if (!st->retrieve) OST_ASSERT_FAIL("finish_zavo_retrieve: no retrieve");
  ZCALL(h, ZS_RETRIEVE_FINISH, "ZAVO retrieve finish failed.", nullptr,
        A()->retrieve_finish(st->retrieve, 0, text_));
  ZCALL(h, ZS_RETRIEVE_DESTROY, "ZAVO retrieve destroy failed.", nullptr,
        A()->retrieve_destroy(st->retrieve, 0, text_));
  st->retrieve = nullptr;
  // A tag pointer that get_extent handed out points at this memory and is dead from here on. With
  // both offsets at 0, pgnzavo_read sees an extent with no bytes left and looks up a new one.
  free(st->cached_tag);
  st->cached_tag = nullptr;
  st->blob_offset = st->blob_end = 0;
}

namespace {

// The session and store of a new BLOB; a store that cannot start leaves no
// started session behind.
uint32_t startBlob(OstImageHandle *h) {
  // Each BLOB gets its own session and store. finish_blob_in_image ends both, so the next piece of
  // data comes through here again.
  uint32_t rc = start_zavo_session(h);
  if (rc != 0) return rc;
  rc = start_zavo_store(h);
  // The code of the failed store start stays the result; trouble in ending the session is only
  // logged, so it cannot hide the cause.
  if (rc != 0 && finish_zavo_session(h) != 0)
    OST_ERROR(h->host_session, "ZAVO disconnection failed.\n");
  return rc;
}

// Ends the current BLOB when it holds bytes and moves the write position to
// off; a position before the current one is refused with backCode.
int positionForWrite(OstImageHandle *h, uint64_t off, int backCode, const char *gapFmt,
                     const char *backFmt) {
  // A BLOB covers one unbroken range of the image, because recordExtent works out its start from
  // its end and its length. A gap therefore has to end the BLOB. gapFmt must take two 64-bit
  // integers and backFmt one.
  ZavoImageState *st = h->zavo_state;
  if (off > st->image_offset) {
    // With no bytes in the BLOB there is nothing to record, and only the position moves.
    if (st->blob_offset > 0) {
      OST_INFO(h->host_session, gapFmt, (long long)st->image_offset, (long long)off);
      // This must come before image_offset moves. With 300 bytes in the BLOB and image_offset at
      // 1300, a write at 2000 first records an extent starting at 1000; had the position moved
      // first, the extent would start at 1700.
      int sts = finish_blob_in_image(h);
      if (sts != STS_OK) return sts;
    }
    st->image_offset = off;
  }
  if (off < st->image_offset) {
    OST_ERROR(h->host_session, backFmt, (long long)st->image_offset);
    return backCode;
  }
  return STS_OK;
}

}  // namespace

// ---- writing --------------------------------------------------------------------------

int pgnzavo_write(OstImageHandle *h, const void *data, uint64_t len, uint64_t off,
                  uint64_t *written) {
  // Cuts the data into pieces that fit the current BLOB and stores them one by one, opening a BLOB
  // when none is open and ending it when it is full. A last BLOB that is not full stays open after
  // the return, so the next write at the following offset goes on filling it.
  ZavoImageState *st = h->zavo_state;
  *written = 0;
  if (st->retrieve) OST_ASSERT_FAIL("pgnzavo_write: a retrieve is open");
  // Refuses a write behind the current position, since data already in a store cannot be changed,
  // and ends the BLOB if the write leaves a gap.
  int sts = positionForWrite(h, off, STS_ESOFTWARE,
                             "ZAVO gap from offset %lld to %lld found, finish processing\n",
                             "ZAVO seek back from offset %lld not allowed\n");
  if (sts != STS_OK) return sts;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  while (len > 0) {
    const uint64_t piece = pgnZavoPiece(len, st->max_blob_size, st->blob_offset);
    // A full BLOB is ended in the same round that fills it, so there must be room here. Without
    // the check a piece of 0 would loop forever.
    if (piece == 0) OST_ASSERT_FAIL("pgnzavo_write: full BLOB not ended");
    if (!st->session_started) {
      uint32_t rc = startBlob(h);
      if (rc != 0) return zavoErrToStsErr(rc);
    }
    // The buffer only wraps the caller's memory for this one piece. It starts as null so that the
    // clean-up below can tell whether it was created.
    zavo2_buffer_t *buf = nullptr;
    uint32_t rc = ZCALL(h, ZS_BUFFER_CREATE, "ZAVO buffer create failed.", nullptr,
                        A()->buffer_create(0, &buf, text_));
    if (rc == 0)
      rc = ZCALL(h, ZS_BUFFER_ATTACH_MEMORY, "ZAVO buffer attach failed.", nullptr,
                 A()->buffer_attach_memory(buf, const_cast<unsigned char *>(p), piece, 0, text_));
    if (rc == 0) {
      double ms = 0;
      rc = ZCALL(h, ZS_STORE_BUFFER, "ZAVO buffer store failed.", &ms,
                 A()->store_buffer(st->store, buf, piece, 0, text_));
      // The cast drops fractions: a call of 2.9 ms adds 2 to the sum.
      h->latency_ms += static_cast<uint64_t>(ms);
    }
    if (buf) {
      uint32_t d = ZCALL(h, ZS_BUFFER_DESTROY, "ZAVO buffer destroy failed.", nullptr,
                         A()->buffer_destroy(buf, 0, text_));
      // The first failure is the one reported; the result of the destroy counts only when
      // everything before it went well.
      if (rc == 0) rc = d;
    }
    if (rc != 0) return zavoErrToStsErr(rc);
    p += piece;
    len -= piece;
    // Both positions move together: blob_offset is the fill of the current BLOB and image_offset
    // the place in the image. Their common progress is what lets recordExtent find the start of
    // the BLOB.
    st->blob_offset += piece;
    st->image_offset += piece;
    h->ingest_data_bytes += piece;
    *written += piece;
    // The test for equality relies on no piece crossing max_blob_size. The bytes are already
    // counted in the caller's total here, so when ending the BLOB fails the status, not the count,
    // tells whether they were recorded.
    if (st->blob_offset == st->max_blob_size) {
      sts = finish_blob_in_image(h);
      if (sts != STS_OK) return sts;
    }
  }
  return STS_OK;
}

// ---- ending a BLOB ------------------------------------------------------------------

namespace {

// Sends the extent of the BLOB just ended (length bytes up to image_offset).
int recordExtent(OstImageHandle *h, const std::string &tag, uint64_t length) {
  // Called after the store and session are gone, while image_offset still stands at the end of the
  // BLOB. The length comes as an argument because blob_offset has been reset by then.
  ZavoImageState *st = h->zavo_state;
  PgnSession *s = h->host_session;
  // The server version and the image flags select the message form, and the form decides which
  // groups of fields are filled below. The others stay zero from the initialisation of req.
  const ost_message msg = pgnZavoExtentMessage(serverVersion(h), h->image_flags);
  ost_zavo_set_extent_req req{};
  req.u64_a = h->server_image_id;
  // The start is the end less the length: with image_offset at 1000 and a BLOB of 400 bytes, the
  // extent starts at 600.
  req.u64_b = st->image_offset - length;
  req.tag = const_cast<char *>(tag.c_str());
  // The offset inside the BLOB is 0, since the extent covers the BLOB from its first byte.
  req.values[0] = 0;
  req.values[1] = length;
  for (int i = 0; i < 4; i++) req.values[2 + i] = h->link_stats[i];
  // Seconds become whole milliseconds, so 0.25 is sent as 250.
  req.values[6] = static_cast<uint64_t>(h->loxen_seconds * 1000);
  if (msg != OST_ZAVO_SET_EXTENT)
    for (int i = 0; i < 3; i++) req.v2[i] = h->chargeback_stats[i];
  if (msg == OST_ZAVO_SET_EXTENT_V3) {
    req.v3[0] = h->ingest_data_bytes;
    req.v3[1] = h->chargeback_stats[1];
    req.v3[2] = h->ingest_synth_bytes;
    req.v3[3] = h->data_extents;
    req.v3[4] = h->synth_extents;
    req.v3[5] = h->latency_ms;
    OST_DEBUG(s,
              "Accelerator stats - IngestDataBytes:%" PRIu64 ", IngestUniqueBytes:%" PRIu64 ", "
              "IngestSynthBytes:%" PRIu64 ", DataExtents:%" PRIu64 ", SynthExtents:%" PRIu64 ", CloseLatencyMS:%" PRIu64 ".\n",
              (uint64_t)req.v3[0], (uint64_t)req.v3[1], (uint64_t)req.v3[2],
              (uint64_t)req.v3[3], (uint64_t)req.v3[4], (uint64_t)req.v3[5]);
  }
  OstRequest<ost_status_reply> r(h->server->conn, msg);
  std::string fail = std::string("Message(") + ostMessageName(msg) + ") send failed: %s\n";
  int sts = r.send(&req, fail.c_str(), "Reply for OST_ZAVO_SET_EXTENT is NULL\n");
  // These counters cover the time since the last V3 message. They are cleared after the send even
  // when it failed, so the next extent does not carry them a second time. req holds copies, so
  // clearing is possible only after it was filled.
  if (msg == OST_ZAVO_SET_EXTENT_V3) {
    h->ingest_data_bytes = h->ingest_synth_bytes = h->data_extents = h->synth_extents = 0;
    h->latency_ms = 0;
  }
  if (sts != STS_OK) return sts;
  // Two failures are kept apart: sts covers sending and getting a reply, while the status in the
  // reply is the server's own verdict and has to be translated.
  if (r.status() != 0) {
    sts = ostServerErrortoStsErr(r.status());
    OST_ERROR(s, "Received error(%d) from server\n", sts);
    return sts;
  }
  OST_DEBUG(s, "Set extent for BLOB tag %s img offset %" PRIu64 " tag offset %" PRIu64 " length %" PRIu64 "\n",
            tag.c_str(), (uint64_t)req.u64_b, (uint64_t)0, (uint64_t)length);
  return STS_OK;
}

}  // namespace

// Turns the open store into a recorded extent. Once the tag is allocated, every path ends the
// store and the session and sets blob_offset to 0, whatever fails on the way, so the next piece
// begins a new BLOB. image_offset is left alone.
int finish_blob_in_image(OstImageHandle *h) {
  ZavoImageState *st = h->zavo_state;
  PgnSession *s = h->host_session;
  if (!st->store || st->retrieve) OST_ASSERT_FAIL("finish_blob_in_image: no store or a retrieve");
  // Saved now because blob_offset is reset below, before the extent is recorded.
  const uint64_t length = st->blob_offset;
  // 1. The tag, held on the appliance before anything can name it.
  zavo2_tag_t *tag = newTag(st->tag_length);
  if (!tag) return STS_ENOMEM;
  double ms = 0;
  uint32_t rc = ZCALL(h, ZS_STORE_TAG, "ZAVO store tag failed.", &ms,
                      A()->store_tag(st->store, 0, tag, text_));
  h->latency_ms += static_cast<uint64_t>(ms);
  const bool tagFailed = rc != 0;
  // The hold is asked for only when the store gave a tag. A failure here does not return at once:
  // the store and session still have to be ended, and tagSts is looked at after that.
  int tagSts = tagFailed ? zavoErrToStsErr(rc) : manage_tag(h, tag, OST_ZAVO_HOLD_TAG);
  // 2. Link statistics.
  zavo2_link_statistics_t link{};
  if (ZCALL(h, ZS_STORE_GET_LINK_STATISTICS, "ZAVO get link statistics failed.", nullptr,
            A()->store_get_link_statistics(st->store, 0, &link, text_)) == 0) {
    const double w = h->write_seconds, i = h->include_seconds;
    OST_DEBUG(s,
              "Image Name: %s, Bytes written=%llu, KB/sec=%.1f, Bytes included =%llu, KB/sec "
              "%.1f, Bytes virtual_tx=%llu, Bytes actual_tx=%llu, Bytes virtual_rx=%llu, Bytes "
              "actual_rx=%llu, %s time (ms)=%.1f\n",
              h->image_name, (unsigned long long)h->bytes_written,
              w > 0 ? h->bytes_written / w / 1024 : 0.0, (unsigned long long)h->bytes_included,
              i > 0 ? h->bytes_included / i / 1024 : 0.0, (unsigned long long)link.virtual_tx,
              (unsigned long long)link.actual_tx, (unsigned long long)link.virtual_rx,
              (unsigned long long)link.actual_rx, "LOXEN", h->loxen_seconds * 1000);
  }
  // 3. to 6.: finish, chargeback statistics, destroy, session.
  uint32_t endRc = ZCALL(h, ZS_STORE_FINISH, "ZAVO store finish failed.", nullptr,
                         A()->store_finish(st->store, 0, text_));
  // Blocklets still in flight at the tag cross before the finish returns:
  // the counters kept are the finished store's when it gives them.
  if (endRc == 0) {
    // A separate structure, so that a failed second query leaves the numbers of the first one in
    // link.
    zavo2_link_statistics_t after{};
    if (ZCALL(h, ZS_STORE_GET_LINK_STATISTICS, "ZAVO get link statistics failed.", nullptr,
              A()->store_get_link_statistics(st->store, 0, &after, text_)) == 0)
      link = after;
  }
  // recordExtent copies these four by index into the message, so their order is part of what the
  // server receives. It differs from the order in the log line above, which has both tx values
  // first.
  h->link_stats[0] = link.virtual_tx;
  h->link_stats[1] = link.virtual_rx;
  h->link_stats[2] = link.actual_tx;
  h->link_stats[3] = link.actual_rx;
  // link_stats holds one BLOB and is overwritten by the next, while link_totals adds up over the
  // BLOBs of the image.
  for (int i = 0; i < 4; i++) h->link_totals[i] += h->link_stats[i];
  if (h->image_flags & OST_IMG_FLAG_CHARGEBACK) {
    zavo2_operation_statistics_t op{};
    if (ZCALL(h, ZS_STORE_GET_OPERATION_STATISTICS, "ZAVO get operation statistics failed.",
              nullptr, A()->store_get_operation_statistics(st->store, 0, &op, text_)) == 0) {
      OST_DEBUG(s,
                "Image Name: %s, Bytes input=%llu, Bytes unique_precompressed=%llu, Bytes "
                "unique_compressed=%llu\n",
                h->image_name, (unsigned long long)op.input_bytes,
                (unsigned long long)op.unique_bytes, (unsigned long long)op.unique_compressed_bytes);
      h->chargeback_stats[0] = op.input_bytes;
      h->chargeback_stats[1] = op.unique_bytes;
      h->chargeback_stats[2] = op.unique_compressed_bytes;
    }
  }
  // The store is destroyed even when its finish failed, and the earlier code is kept. The
  // statistics calls above need the store, so they have to come before this.
  rc = ZCALL(h, ZS_STORE_DESTROY, "ZAVO store destroy failed.", nullptr,
             A()->store_destroy(st->store, 0, text_));
  if (endRc == 0) endRc = rc;
  st->store = nullptr;
  // The cached tag belongs together with blob_offset and blob_end. As the offsets are reset, a tag
  // kept here would be paired with a range it does not describe.
  free(st->cached_tag);
  st->cached_tag = nullptr;
  st->blob_offset = st->blob_end = 0;
  // Allowed only now, since finish_zavo_session asserts that no store is left.
  rc = finish_zavo_session(h);
  if (endRc == 0) endRc = rc;
  // 7, 8. A BLOB that did not end well is not recorded; a held tag goes.
  // A failed tag is the cause of what fails after it (the appliance ends
  // the link after a store it refused), so its code is the answer: a full
  // store says so instead of a lost connection.
  if (endRc != 0) {
    // The tag is dropped only if the hold succeeded. The result of the drop is ignored, because
    // the failure that led here is the one to report.
    if (tagSts == STS_OK) manage_tag(h, tag, OST_ZAVO_DROP_TAG);
    free(tag);
    return tagFailed ? tagSts : zavoErrToStsErr(endRc);
  }
  if (tagSts != STS_OK) {
    free(tag);
    return tagSts;
  }
  // 9, 10. The extent.
  std::string text;
  rc = tagText(h, tag, &text);
  free(tag);
  if (rc != 0) return zavoErrToStsErr(rc);
  return recordExtent(h, text, length);
}

// Sends the server a hold or a drop for the tag, as text. It is used by finish_blob_in_image for
// both. The caller keeps ownership of the tag.
int manage_tag(OstImageHandle *h, const zavo2_tag_t *tag, uint32_t msgId) {
  PgnSession *s = h->host_session;
  std::string text;
  uint32_t rc = tagText(h, tag, &text);
  if (rc != 0) return zavoErrToStsErr(rc);
  const bool hold = msgId == OST_ZAVO_HOLD_TAG;
  const char *name = hold ? "OST_ZAVO_HOLD_TAG" : "OST_ZAVO_DROP_TAG";
  // The request only points into text, so text must live until the send has returned.
  ost_zavo_tag_req req{h->server_image_id, const_cast<char *>(text.c_str())};
  OstRequest<ost_status_reply> r(h->server->conn, static_cast<ost_message>(msgId));
  std::string fail = std::string("Message(") + name + ") send failed: %s\n";
  std::string null = std::string("Reply for ") + name + " is NULL\n";
  int sts = r.send(&req, fail.c_str(), null.c_str());
  if (sts != STS_OK) return sts;
  if (r.status() != 0) {
    sts = ostServerErrortoStsErr(r.status());
    OST_ERROR(s, "Received error(%d) from server\n", sts);
    return sts;
  }
  OST_DEBUG(s, "%s tag for %s\n", hold ? "Hold" : "Drop", text.c_str());
  return STS_OK;
}

// ---- extents ------------------------------------------------------------------------

int get_extent(OstImageHandle *h, uint64_t x, zavo2_tag_t **tag, uint64_t *tagOffset,
               uint64_t *length) {
  // Finds the BLOB range behind image offset x and moves the state's cursor there. The returned
  // tag belongs to the state as its cached tag: the caller must not free it, and it is valid only
  // until the cache is replaced or dropped. A length of 0 with STS_OK means the server has no data
  // at x.
  ZavoImageState *st = h->zavo_state;
  PgnSession *s = h->host_session;
  *tag = nullptr;
  *tagOffset = *length = 0;
  // A hit is answered from the cursor alone. With image_offset 1000, blob_offset 200 and blob_end
  // 500, a request for 1100 gives tag offset 300 and length 200, without a message to the server.
  if (pgnZavoCacheHit(st->cached_tag != nullptr, st->image_offset, st->blob_offset, st->blob_end,
                      x)) {
    *tag = st->cached_tag;
    *tagOffset = x - st->image_offset + st->blob_offset;
    *length = st->blob_end - *tagOffset;
    OST_DEBUG(s,
              "Tag cache hit. Requested image offset %" PRIu64 ", blob start offset %" PRIu64 ", blob end offset "
              "%" PRIu64 ". Available length %" PRIu64 "\n",
              (uint64_t)x, (uint64_t)st->blob_offset, (uint64_t)st->blob_end,
              (uint64_t)*length);
  } else {
    ost_zavo_get_extent_req req{h->server_image_id, x};
    OstRequest<ost_zavo_get_extent_rep> r(h->server->conn, OST_ZAVO_GET_EXTENT);
    int sts = r.send(&req, "Message(OST_ZAVO_GET_EXTENT) send failed: %s\n",
                     "Reply for OST_ZAVO_GET_EXTENT is NULL\n");
    if (sts != STS_OK) return sts;
    if (r.status() != 0) {
      sts = ostServerErrortoStsErr(r.status());
      OST_ERROR(s, "Received error(%d) from server\n", sts);
      return sts;
    }
    const uint64_t toff = r->u64_a, len = r->u64_b;
    // No data is not an error. The tag stays null, and the cached tag and cursor are left as they
    // were.
    if (len == 0) return STS_OK;
    const char *ascii = r->tag ? r->tag : "";
    OST_TRACE(s, "Get extent for offset %" PRIu64 " returned tag %s. Offset %" PRIu64 ", length %" PRIu64 " \n",
              (uint64_t)x, ascii, (uint64_t)toff, (uint64_t)len);
    // The server's answer must make sense before it is believed.
    if (toff + len < toff || x + len < x) {
      // An unsigned sum smaller than one of its terms has wrapped around. A tag offset 10 below
      // 2^64 with length 20 would give a blob_end of 10, far before the start of the range.
      OST_ERROR(s, "Extent for offset %" PRIu64 " from server is out of range\n", (uint64_t)x);
      return STS_EPROTO;
    }
    zavo2_tag_t *t = newTag(st->tag_length);
    if (!t) return STS_ENOMEM;
    const size_t alen = strlen(ascii);
    OST_DEBUG(s, "ASCII tag in %s strlen %" PRIu64 " tlen %u\n", ascii, (uint64_t)alen, st->tag_length);
    uint32_t rc = ZCALL(h, ZS_ASCII_TO_TAG, "ZAVO ascii_to_tag failed.", nullptr,
                        A()->ascii_to_tag(ascii, 2 * st->tag_length, t, text_));
    if (rc == 0 && alen != 2u * st->tag_length) rc = ZAVO2_E_INVALID_TAG;
    if (rc != 0) {
      free(t);
      return zavoErrToStsErr(rc);
    }
    // The old tag is released only after the new text was converted, so a failed look-up leaves
    // the cache intact.
    free(st->cached_tag);
    st->cached_tag = t;
    *tag = t;
    *tagOffset = toff;
    *length = len;
  }
  // The three fields describe one point: image_offset in the image is blob_offset in the BLOB,
  // with data up to blob_end. They must change together, because the next hit is calculated from
  // them.
  st->image_offset = x;
  st->blob_offset = *tagOffset;
  st->blob_end = *tagOffset + *length;
  OST_TRACE(s,
            "Updated tag cache: current image offset %" PRIu64 ", current blob offset %" PRIu64 ", blob end "
            "offset  %" PRIu64 ".\n",
            (uint64_t)st->image_offset, (uint64_t)st->blob_offset,
            (uint64_t)st->blob_end);
  return STS_OK;
}

// ---- reading --------------------------------------------------------------------------

namespace {

// Ends the read side's session (after a failure or at the image's end).
void endReadSession(OstImageHandle *h) {
  // The retrieve goes first, since finish_zavo_session asserts that none is open. Both steps are
  // conditional, so this can be called after a failure at any stage of opening an extent.
  ZavoImageState *st = h->zavo_state;
  if (st->retrieve) finish_zavo_retrieve(h);
  if (st->session_started) finish_zavo_session(h);
}

// Opens a retrieve on the extent at off; *empty when the image has no data
// there.
int openExtent(OstImageHandle *h, uint64_t off, bool *empty) {
  ZavoImageState *st = h->zavo_state;
  PgnSession *s = h->host_session;
  *empty = false;
  // A state has one retrieve at a time. Finishing the old one also drops the cached tag, so the
  // look-up below then asks the server.
  if (st->retrieve) finish_zavo_retrieve(h);
  zavo2_tag_t *tag = nullptr;
  uint64_t toff = 0, len = 0;
  int sts = get_extent(h, off, &tag, &toff, &len);
  if (sts != STS_OK) return sts;
  if (len == 0) {
    OST_DEBUG(s, "read_image got zero length blob, bailing out\n");
    *empty = true;
    return STS_OK;
  }
  // Buffering on the server is requested by its own setting, and also whenever the read cache size
  // is 0.
  const uint64_t flags = (ostSettings.LOXEN_SERVER_READ_BUFFERED > 0 ||
                          ostSettings.LOXEN_READ_CACHE_SIZE == 0)
                             ? uint64_t{ZAVO2_FLAG_SERVER_READ_BUFFERED}
                             : 0;
  uint64_t remaining = 0;
  uint32_t rc = ZCALL(h, ZS_RETRIEVE_CREATE, "ZAVO retrieve create failed.", nullptr,
                      A()->retrieve_create(st->session, 0, &st->retrieve, text_));
  if (rc == 0)
    rc = ZCALL(h, ZS_RETRIEVE_START, "ZAVO retrieve start failed.", nullptr,
               A()->retrieve_start(st->retrieve, tag, flags, text_));
  if (rc == 0)
    rc = ZCALL(h, ZS_RETRIEVE_SEEK, "ZAVO retrieve seek failed.", nullptr,
               A()->retrieve_seek(st->retrieve, toff, 0, &remaining, text_));
  if (rc != 0) {
    if (st->retrieve) {
      ZCALL(h, ZS_RETRIEVE_DESTROY, "ZAVO retrieve destroy failed.", nullptr,
            A()->retrieve_destroy(st->retrieve, 0, text_));
      // Cleared so that endReadSession, which the caller runs next, does not finish a retrieve
      // that is already destroyed.
      st->retrieve = nullptr;
    }
    return zavoErrToStsErr(rc);
  }
  // The extent promises more bytes than the BLOB has left after the seek. The retrieve is still
  // open on this return, and endReadSession in pgnzavo_read closes it.
  if (remaining < len) {
    OST_ERROR(s, "BLOB is too short.\n");
    return STS_ESOFTWARE;
  }
  return STS_OK;
}

}  // namespace

int pgnzavo_read(OstImageHandle *h, PgnSession *, void *buffer, uint64_t len, uint64_t off,
                 uint64_t *got) {
  // Copies data extent by extent into the caller's buffer. After a full read the session and
  // retrieve stay open, so a following read at the next offset goes on without a look-up. Where
  // the image has no data the read ends with STS_OK and a short count; there, and on failures
  // inside the loop, the session is ended.
  ZavoImageState *st = h->zavo_state;
  *got = 0;
  if (st->store) OST_ASSERT_FAIL("pgnzavo_read: a store is open");
  unsigned char *p = static_cast<unsigned char *>(buffer);
  if (!st->session_started) {
    uint32_t rc = start_zavo_session(h);
    if (rc != 0) return zavoErrToStsErr(rc);
    st->image_offset = off + 1;  // the first look-up goes to the appliance
  }
  while (*got < len) {
    // A new extent is needed when the caller has jumped, when the current extent is used up, or
    // when no retrieve is open. Otherwise the open retrieve already stands at the right byte.
    if (off != st->image_offset || st->blob_end == st->blob_offset || !st->retrieve) {
      bool empty = false;
      int sts = openExtent(h, off, &empty);
      if (sts != STS_OK || empty) {
        endReadSession(h);
        return sts;
      }
    }
    const uint64_t want = len - *got;
    const uint64_t avail = st->blob_end - st->blob_offset;
    // One round never goes past the extent. With 500 bytes wanted and 200 left in the extent, this
    // round takes 200 and the next one opens the extent at off + 200.
    const uint64_t piece = want < avail ? want : avail;
    zavo2_buffer_t *buf = nullptr;
    uint64_t retrieved = 0, remaining = 0;
    uint32_t rc = ZCALL(h, ZS_BUFFER_CREATE, "ZAVO buffer create failed.", nullptr,
                        A()->buffer_create(0, &buf, text_));
    if (rc == 0)
      rc = ZCALL(h, ZS_BUFFER_ATTACH_MEMORY, "ZAVO buffer attach failed.", nullptr,
                 A()->buffer_attach_memory(buf, p, want, 0, text_));
    if (rc == 0) {
      double ms = 0;
      rc = ZCALL(h, ZS_RETRIEVE_BUFFER, "ZAVO buffer retrieve failed.", &ms,
                 A()->retrieve_buffer(st->retrieve, buf, piece, 0, &retrieved, &remaining, text_));
      h->latency_ms += static_cast<uint64_t>(ms);
      OST_DEBUG(h->host_session, "bytes retrieved %lld \n", (long long)retrieved);
    }
    if (buf) {
      uint32_t d = ZCALL(h, ZS_BUFFER_DESTROY, "ZAVO buffer destroy failed.", nullptr,
                         A()->buffer_destroy(buf, 0, text_));
      if (rc == 0) rc = d;
    }
    if (rc == 0 && retrieved != piece) {
      // The seek promised these bytes; a short answer is the library's fault.
      OST_ERROR(h->host_session, "ZAVO retrieve returned %llu of %llu bytes\n",
                (unsigned long long)retrieved, (unsigned long long)piece);
      endReadSession(h);
      return STS_ESOFTWARE;
    }
    if (rc != 0) {
      endReadSession(h);
      return zavoErrToStsErr(rc);
    }
    // The cursor moves with the retrieve's own position. The test at the top of the loop depends
    // on the two staying equal.
    p += piece;
    off += piece;
    st->image_offset += piece;
    st->blob_offset += piece;
    *got += piece;
  }
  return STS_OK;
}

// ---- stitching ------------------------------------------------------------------------

int pgnzavo_include_in_image(OstImageHandle *src, uint64_t srcOff, uint64_t len,
                             OstImageHandle *dst, uint64_t dstOff, uint64_t *stitched) {
  // Adds a range of the source to the target by reference: each piece is stored from a buffer
  // attached to a source tag, so no data passes through the caller. The source's state serves only
  // for look-ups, while store, session and statistics are the target's. The count covers pieces
  // already stored, also when a later one fails.
  ZavoImageState *T = dst->zavo_state;
  PgnSession *s = dst->host_session;
  *stitched = 0;
  if (!T || T->retrieve || !src->zavo_state) OST_ASSERT_FAIL("pgnzavo_include_in_image: states");
  int sts = positionForWrite(dst, dstOff, STS_EINVAL,
                             "ZAVO gap from offset %" PRIu64 " to %" PRIu64 " found. Finish processing\n",
                             "ZAVO seek back from offset %" PRIu64 " not allowed\n");
  if (sts != STS_OK) return sts;
  while (len > 0) {
    zavo2_tag_t *tag = nullptr;
    uint64_t toff = 0, extentLen = 0;
    sts = get_extent(src, srcOff, &tag, &toff, &extentLen);
    if (sts != STS_OK) {
      OST_ERROR(s, "Could'nt get the ZAVO source tag for image %s and offset %" PRIu64 " \n",
                src->image_name, (uint64_t)srcOff);
      return sts;
    }
    // Unlike a read, where missing data just ends the call, a hole in the source range is an error
    // here, because the caller asked for exactly len bytes.
    if (extentLen == 0) {
      OST_ERROR(s, "No data available in source image %s at offset %" PRIu64 " \n", src->image_name,
                (uint64_t)srcOff);
      return STS_EINVAL;
    }
    uint64_t piece = pgnZavoPiece(len, T->max_blob_size, T->blob_offset);
    // A piece is limited by the request, the room in the target BLOB and the source extent. If the
    // extent has 1000 bytes and the target has room for 600, then 600 are stored, the BLOB ends,
    // and the rest goes into a new BLOB.
    if (extentLen < piece) piece = extentLen;
    if (piece == 0) OST_ASSERT_FAIL("pgnzavo_include_in_image: full BLOB not ended");
    if (!T->session_started) {
      uint32_t rc = startBlob(dst);
      if (rc != 0) return zavoErrToStsErr(rc);
    }
    zavo2_buffer_t *buf = nullptr;
    uint32_t rc = ZCALL(dst, ZS_BUFFER_CREATE, "ZAVO buffer create failed.", nullptr,
                        A()->buffer_create(0, &buf, text_));
    // Remembers whether the tag was attached, because detach is called only after a successful
    // attach, whereas destroy is due whenever the buffer exists.
    bool attached = false;
    if (rc == 0) {
      rc = ZCALL(dst, ZS_BUFFER_ATTACH_TAG, "ZAVO buffer attach failed.", nullptr,
                 A()->buffer_attach_tag(buf, tag, 0, text_));
      attached = rc == 0;
    }
    // The buffer must stand at the extent's offset inside the source BLOB, since the store takes
    // its bytes from the buffer's position.
    if (rc == 0)
      rc = ZCALL(dst, ZS_BUFFER_SEEK, "ZAVO buffer seek on tag failed.", nullptr,
                 A()->buffer_seek(buf, toff, 0, text_));
    if (rc == 0) {
      double ms = 0;
      rc = ZCALL(dst, ZS_STORE_BUFFER, "ZAVO buffer store failed.", &ms,
                 A()->store_buffer(T->store, buf, piece, 0, text_));
      dst->latency_ms += static_cast<uint64_t>(ms);
    }
    // The tag is the source's cached one and may be freed by the next get_extent, so the buffer
    // lets go of it within the same round.
    if (attached) {
      uint32_t d = ZCALL(dst, ZS_BUFFER_DETACH, "ZAVO buffer detach failed.", nullptr,
                         A()->buffer_detach(buf, 0, text_));
      if (rc == 0) rc = d;
    }
    if (buf) {
      uint32_t d = ZCALL(dst, ZS_BUFFER_DESTROY, "ZAVO buffer destroy failed.", nullptr,
                         A()->buffer_destroy(buf, 0, text_));
      if (rc == 0) rc = d;
    }
    if (rc != 0) return zavoErrToStsErr(rc);
    srcOff += piece;
    len -= piece;
    // Only the target's cursor moves here; the source's is moved by get_extent at the start of the
    // next round.
    T->image_offset += piece;
    T->blob_offset += piece;
    dst->ingest_synth_bytes += piece;
    *stitched += piece;
    OST_DEBUG(s,
              "Bytes stitched in this iteration %" PRIu64 ". Total bytes stitched in this call so far "
              "%llu\n",
              (uint64_t)piece, (unsigned long long)*stitched);
    if (T->blob_offset == T->max_blob_size) {
      sts = finish_blob_in_image(dst);
      if (sts != STS_OK) return sts;
    }
  }
  return STS_OK;
}

// ---- LSU space --------------------------------------------------------------------------

int pgnzavo_reserve_lsu(OstImageHandle *h, uint64_t bytes, int wholeBlob) {
  // Space already reserved is used up first, without a message to the server. reserved_bytes is
  // what remains for later calls.
  if (h->reserved_bytes >= bytes) {
    h->reserved_bytes -= bytes;
    return STS_OK;
  }
  PgnSession *s = h->host_session;
  const uint64_t shortfall = bytes - h->reserved_bytes;
  const uint64_t maxBlob = h->zavo_state ? h->zavo_state->max_blob_size : 0;
  // With 10 bytes reserved, 30 needed and a BLOB size of 100, the shortfall is 20. With wholeBlob
  // set, 100 are requested and 80 remain afterwards; without it, 20 are requested and nothing
  // remains. An image without zavo state has a BLOB size of 0 here and so requests just the
  // shortfall.
  const uint64_t amount = wholeBlob && shortfall < maxBlob ? maxBlob : shortfall;
  ost_reserve_lsuspace_req req{h->server_image_id, amount};
  OstRequest<ost_status_reply> r(h->server->conn, OST_RESERVE_LSUSPACE);
  int sts = r.send(&req, "Message(OST_RESERVE_LSUSPACE) Send Failed:%s\n",
                   "Reply for OST_RESERVE_LSUSPACE is NULL\n");
  if (sts != STS_OK) return sts;
  if (r.status() != 0) {
    sts = ostServerErrortoStsErr(r.status());
    // With wholeBlob the amount may be more than the caller needs, so a refusal does not prove
    // that the shortfall alone would be refused, and it is logged as information only.
    // reserved_bytes is unchanged on failure.
    if (wholeBlob)
      OST_INFO(s, "Received error(%d) from server, OST_RESERVE_LSUSPACE for %lld bytes failed\n",
               sts, (long long)amount);
    else
      OST_ERROR(s, "Received error(%d) from server, OST_RESERVE_LSUSPACE for %lld bytes failed\n",
                sts, (long long)amount);
    return sts;
  }
  // The new space is added before the request is taken off, so the unsigned counter does not drop
  // below zero in between.
  h->reserved_bytes += amount;
  h->reserved_bytes -= bytes;
  return STS_OK;
}
