// The SML control and writer threads.
#include "lib_quillon_c/net/rs_sml_threads.h"

#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/rs_poll_set.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_control.h"
#include "lib_quillon_c/net/rs_sml_links.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/rs_timeout_queue.h"
#include "lib_quillon_c/text/datetime.h"

namespace {

// Runs two background threads for one SML instance: a control thread that accepts connections,
// takes them through a handshake and serves each bundle's control strand, and a writer thread that
// sends queued headers and payload on data strands. Each thread sleeps in its own socket poll and
// is woken through a socket pair, so other code queues work under the bundle lock and then pokes.
// Accepted sockets stay private to the control thread until an ECHO_RSP joins them to a bundle,
// after which the writer can collect them. Both threads find bundles by walking the list, take a
// hold when they record one, and return SML_WALK_RELEASE when they are done with it. The socket
// pairs must exist before the threads start, and are closed after the threads are joined.
constexpr uint32_t kStrandFlags = RS_SOCKET_NODELAY | RS_SOCKET_KEEPALIVE | RS_SOCKET_NONBLOCK |
                                  RS_SOCKET_SNDBUF | RS_SOCKET_RCVBUF;
// The control end of a released bundle goes out within this time or not at all.
constexpr int64_t kControlEndWaitUs = 200000;

// Reads what a poke left: any number of bytes, at least one.
void drain_poke(rs_socket_t *poke, const char *failure) {
  // A full buffer means more bytes may be waiting, so reading goes on until a short read. With 300
  // pokes pending the reads give 256 and then 44, and the loop ends. One wakeup thus covers many
  // pokes.
  uint8_t bytes[256];
  int64_t n = rs_socket_read(poke, bytes, sizeof bytes);
  if (n <= 0 && n != RS_SOCKET_NOT_READY) RS_FAIL("%s", failure);
  while (n == (int64_t)sizeof bytes) n = rs_socket_read(poke, bytes, sizeof bytes);
}

// Wakes the thread at the other end of the pair with one byte whose value carries no meaning. A
// null socket is ignored, and with check off even a real write failure passes silently, which the
// start and stop paths use.
void poke(rs_socket_t *socket, bool check, const char *failure) {
  if (socket == nullptr) return;
  uint8_t one = 1;
  // A full channel already wakes the thread; only a real failure counts.
  int64_t n = rs_socket_write(socket, &one, 1);
  if (check && n != 1 && n != RS_SOCKET_NOT_READY) RS_FAIL("%s", failure);
}

// ---- control thread ------------------------------------------------------------------------------

struct control_state {
  // State owned by the control thread and passed as the argument of the bundle walk.
  sml_threads_t *threads;
  rs_sml_t *sml;
  rs_socket_poll_t *poll;
  // Accepted strands that have no bundle yet. Being in this list is also what tells a strand
  // cookie from a bundle cookie, so a strand must leave it on joining or destruction.
  std::vector<sml_data_strand_t *> provisional;
  rs_timeout_queue_t *timers;
};

// Compares pointers without looking behind the cookie, because at this point it may point to
// either a strand or a bundle.
bool is_provisional(control_state *c, void *cookie) {
  return std::find(c->provisional.begin(), c->provisional.end(), cookie) != c->provisional.end();
}

// Only marks the strand. The control loop sends the error and destroys it after the timer queue
// has finished running, so neither the queue nor the provisional list is changed from inside the
// callback.
void provisional_timeout(void *user_data, rs_timeout_queue_event_t *) {
  sml_data_strand_t *s = (sml_data_strand_t *)user_data;
  rs_sml_log(s->sml, LOG_LEVEL_INFORMATION, SML_LOG_LIFE, "SML provisional data connection timed out");
  s->provisional_state = SML_PDS_TIMED_OUT;
  s->timer = nullptr;  // the queue frees a one-shot event after its call
}

// Takes the strand out of the poll, the timer queue and the list before freeing it, since each of
// them holds its pointer. The caller must not touch s afterwards. The socket may already be out of
// the poll, as it is once ECHO_REQ has been sent.
void pds_destroy(control_state *c, sml_data_strand_t *s) {
  rs_socket_poll_remove(c->poll, s->socket);
  if (s->timer != nullptr) rs_timeout_queue_cancel(c->timers, s->timer);
  s->timer = nullptr;
  c->provisional.erase(std::remove(c->provisional.begin(), c->provisional.end(), s),
                       c->provisional.end());
  sml_strand_destroy(s);
}

// Gives the strand a fresh full timeout. It runs on accept and again after ECHO_REQ, so the wait
// for HELLO and the wait for ECHO_RSP are each limited separately.
void pds_restart_timer(control_state *c, sml_data_strand_t *s) {
  if (s->timer != nullptr) rs_timeout_queue_cancel(c->timers, s->timer);
  s->timer = rs_timeout_queue_add(c->timers, provisional_timeout, s, SML_PROVISIONAL_TIMEOUT_MS,
                                  RS_TIMEOUT_ONE_SHOT);
}

// Turns one pending connection into a provisional strand that waits for its HELLO. A failed accept
// is logged and leaves the listener in the poll.
void accept_strand(control_state *c, rs_socket_t *listener) {
  rs_socket_t *socket = nullptr;
  error_stack_t *e = rs_socket_accept(listener, 0, kStrandFlags, &socket);
  if (e != nullptr) {
    rs_sml_log(c->sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Error accepting SML connection");
    es_free(e);
    return;
  }
  // The bundle is null because the peer has not yet said which one it wants; echo_response fills
  // it in.
  sml_data_strand_t *s = sml_strand_new(c->sml, socket, nullptr, SML_PDS_WAIT_HELLO);
  pds_restart_timer(c, s);
  c->provisional.push_back(s);
  rs_socket_poll_add(c->poll, socket, s);
  rs_socket_poll_enable(c->poll, socket, RS_SOCKET_POLL_READ);
}

// Collects the HELLO header, checks it against an accepted bundle and answers with ECHO_REQ. Each
// failure from here on destroys the strand, while an incomplete header just returns and waits for
// the next event.
void pds_process_input(control_state *c, sml_data_strand_t *s, uint32_t events) {
  rs_sml_t *sml = c->sml;
  if (events & RS_SOCKET_POLL_ERROR) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Poll error on provisional data strand");
    pds_destroy(c, s);
    return;
  }
  if ((events & RS_SOCKET_POLL_READABLE) == 0) return;
  if (s->provisional_state != SML_PDS_WAIT_HELLO) {
    RS_FAIL("Invalid provisional data strand state");
    pds_destroy(c, s);
    return;
  }
  // Asks for no more than the rest of the header. If 10 bytes came earlier, this reads at offset
  // 10 for SML_HEADER_SIZE - 10, so anything the peer sends after the header stays in the socket.
  int64_t n = rs_socket_read(s->socket, s->in_header + s->in_header_count,
                             SML_HEADER_SIZE - s->in_header_count);
  if (n == RS_SOCKET_NOT_READY) return;
  if (n <= 0) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE,
               n == 0 ? "EOF on provisional data strand" : "Read error on provisional data strand");
    pds_destroy(c, s);
    return;
  }
  s->in_header_count += (uint32_t)n;
  if (s->in_header_count < SML_HEADER_SIZE) return;
  sml_header_t h;
  memcpy(&h, s->in_header, sizeof h);
  // Reset now because in_header is used again for the strand's later headers.
  s->in_header_count = 0;
  if (!sml_verify_and_swap_header(sml, s->socket, &h, SML_OP_HELLO)) {
    pds_destroy(c, s);
    return;
  }
  char host[64];
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_CONTROL,
             "(pds_process_input) Got HELLO node 0x%08x bundle 0x%04x strand 0x%04x from %s",
             h.f32[0], h.f16[3], h.f16[1],
             sml_host_text(rs_socket_remote_addr(s->socket), host, sizeof host));
  s->remote_node = h.f32[0];
  s->bundle_id = h.f16[3];
  s->number = h.f16[1];
  sml_strand_set_peer_rate(sml, s, h.f16[2]);
  if (s->number == 0) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Invalid strand ID (0) on data strand HELLO");
    pds_destroy(c, s);
    return;
  }
  // A bundle found here comes back locked, so each path below has to unlock it; a null result
  // leaves nothing to unlock.
  sml_bundle_t *b = sml_bundle_find_accepted(sml, s->remote_node, s->bundle_id, s->number);
  if (b == nullptr) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "No matching bundle for 0x%08x 0x%04x",
               s->remote_node, s->bundle_id);
    pds_destroy(c, s);
    return;
  }
  // One field packs the peer's version range, lowest in the high byte and highest in the low byte.
  // For 0x0103 the range is 1 to 3, so a bundle at version 2 passes and one at version 4 is
  // refused.
  uint16_t lowest = h.f16[0] >> 8, highest = h.f16[0] & 0xFF;
  if (b->version < lowest || b->version > highest) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Invalid versions [%u,%u] on data strand HELLO",
               lowest, highest);
    sml_bundle_unlock(b);
    pds_destroy(c, s);
    return;
  }
  // The cookie goes out on this new socket and must come back on the bundle's control strand. That
  // ties the socket to the peer that already holds the bundle.
  s->cookie = sml_random_cookie(sml);
  // The bundle pointer is dropped here and not kept in the strand. echo_response finds the pair
  // again by node, bundle id and cookie, so the bundle may go away in between.
  sml_bundle_unlock(b);
  sml_header_t req = sml_header_make(SML_OP_ECHO_REQ, 0, 0, 0, 0, 0, s->cookie, 0);
  if (!sml_send_header_sync(sml, s->socket, &req)) {
    pds_destroy(c, s);
    return;
  }
  s->provisional_state = SML_PDS_ECHO_SENT;
  // The next step arrives on the control strand, not on this socket, so the socket leaves the
  // poll. From here the restarted timer is what ends a handshake that gets no answer.
  rs_socket_poll_remove(c->poll, s->socket);
  pds_restart_timer(c, s);
}

// Writes what it can of the control header queue (bundle locked); true
// when the queue is empty.
bool write_cs_queue(rs_sml_t *sml, sml_bundle_t *b) {
  // The queue is a flat run of whole headers, and out_offset counts the bytes of the front one
  // already sent. With offset 5 the next write starts at byte 5 and covers SML_HEADER_SIZE - 5
  // bytes. The offset has to survive between calls, or the peer would lose its header framing.
  std::vector<uint8_t> &q = *b->out_queue;
  while (!q.empty()) {
    if (b->out_offset >= SML_HEADER_SIZE) {
      RS_FAIL("Corrupt partial header offset");
      b->out_offset = 0;
    }
    rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_CONTROL, "Writing header to control strand");
    int64_t n = rs_socket_write(b->control, q.data() + b->out_offset,
                                SML_HEADER_SIZE - b->out_offset);
    if (n == RS_SOCKET_NOT_READY) return false;
    if (n < 0) {
      // A failed write is counted as if the rest of the header had gone out, so the header is
      // dropped and the loop moves on. A true result therefore means the queue is empty, not that
      // everything reached the peer.
      rs_sml_log(sml, LOG_LEVEL_INFORMATION, SML_LOG_FAILURE, "write_cs_oheader: suppressing write error");
      n = SML_HEADER_SIZE - b->out_offset;
    }
    b->out_offset += (uint32_t)n;
    // A partial write means the socket took what it could. The front header stays queued and the
    // caller has to arrange the next attempt.
    if (b->out_offset < SML_HEADER_SIZE) return false;
    b->out_offset = 0;
    q.erase(q.begin(), q.begin() + SML_HEADER_SIZE);
    rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_CONTROL, "write_cs_oheader: complete");
  }
  return true;
}

// Ends a bundle after a broken or invalid control strand; b must be locked. The recorded flag
// stays set, so that control_strand_scan still takes its release branch for this bundle.
void cut_bundle(control_state *c, sml_bundle_t *b) {
  rs_socket_poll_remove(c->poll, b->control);
  sml_bundle_set_dead(c->sml, b);
}

// Called for each bundle of a walk. It records new bundles, releases those that are ending, and
// otherwise flushes queued control headers. SML_WALK_RELEASE ends the walk, and scan_bundles then
// starts another.
int control_strand_scan(rs_sml_t *sml, sml_bundle_t *b, void *argument) {
  control_state *c = (control_state *)argument;
  // With one of these flags set, a bundle is no longer taken up for recording, and one already
  // recorded is let go.
  const uint16_t gone = SML_BUNDLE_DEAD | SML_BUNDLE_DESTROY_REQUESTED |
                        SML_BUNDLE_READY_FOR_DESTROY | SML_BUNDLE_CONTROL_RELEASE;
  if ((b->flags & (SML_BUNDLE_CONTROL_RECORDED | gone)) == 0) {
    // The poll is about to carry b as its cookie, so the hold keeps the bundle in existence while
    // events for it can still arrive.
    b->hold++;
    b->flags |= SML_BUNDLE_CONTROL_RECORDED;
    rs_socket_poll_add(c->poll, b->control, b);
    rs_socket_poll_enable(c->poll, b->control, RS_SOCKET_POLL_READ);
    rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_THREADS,
               "Control thread(control_strand_scan): %s recorded, bundle_hold: %d", b->label,
               (int)b->hold);
    condition_broadcast(&sml->condition);
    return SML_WALK_GO_ON;
  }
  if ((b->flags & SML_BUNDLE_CONTROL_RECORDED) &&
      (b->flags & (gone | SML_BUNDLE_CONTROL_END))) {
    rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_THREADS, "Control thread(control_strand_scan): destroying %s",
               b->label);
    // Out of the poll first, so that no later event brings back a pointer whose hold is given up.
    rs_socket_poll_remove(c->poll, b->control);
    b->flags &= (uint16_t)~SML_BUNDLE_CONTROL_RECORDED;
    // A dead bundle gets no end header; in the other cases the peer is told that the control
    // stream ends. The header carries send_sequence, and the DATA case of process_control_packet
    // is its receiving side.
    if ((b->flags & SML_BUNDLE_DEAD) == 0) {
      // The end joins the queue so that it never splits a header.
      sml_header_t end = sml_header_make(SML_OP_DATA, 0, 0, 0, 0, 0, b->send_sequence, 0);
      sml_bundle_queue_header(b, (const uint8_t *)&end);
      uint64_t start = datetime_now_us();
      while (!write_cs_queue(sml, b)) {
        // The wait shrinks with each round: after 150000 microseconds 50000 are left, and at
        // 200000 or more the poll is skipped, ready stays false and the loop breaks. The control
        // thread serves nothing else meanwhile, hence the limit.
        int64_t left = kControlEndWaitUs - (int64_t)(datetime_now_us() - start);
        bool ready = false;
        error_stack_t *e = left > 0 ? rs_socket_write_poll(b->control, left, &ready) : nullptr;
        es_free(e);
        if (!ready) break;
      }
    }
    return SML_WALK_RELEASE;
  }
  // Headers queued by other code go out here after a poke. If the socket fills up, write polling
  // takes over, and control_strand_input turns it off once the queue is empty.
  if ((b->flags & SML_BUNDLE_CONTROL_RECORDED) && !b->out_queue->empty()) {
    if (!write_cs_queue(sml, b))
      rs_socket_poll_enable(c->poll, b->control, RS_SOCKET_POLL_WRITE);
  }
  return SML_WALK_GO_ON;
}

// A walk stops at the first release, so it is repeated until one gets through without any. The
// body is empty because the callback does the work.
void scan_bundles(control_state *c) {
  while (sml_bundle_walk(c->sml, control_strand_scan, c) == SML_WALK_RELEASE) {
  }
}

// Linear search with b locked; null when no strand carries the number.
sml_data_strand_t *strand_numbered(sml_bundle_t *b, uint16_t number) {
  for (sml_data_strand_t *s : *b->strands)
    if (s->number == number) return s;
  return nullptr;
}

// An ECHO_RSP on b's control strand; b locked. Gives true when the SML
// condition must be signalled (the first strand joined).
bool echo_response(control_state *c, sml_bundle_t *b, uint32_t cookie) {
  // Completes the handshake that pds_process_input began: find the waiting strand by its cookie,
  // send GO, move it from the provisional list into the bundle, then attach it to a link. Failures
  // drop at most the strand and leave the bundle running. b is locked on entry and on return, but
  // not throughout.
  rs_sml_t *sml = c->sml;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_CONTROL, "process_control_packet: Got ECHO_RSP 0x%08x", cookie);
  sml_data_strand_t *s = nullptr;
  // The cookie alone is not enough: node and bundle id must match too, so a response on one bundle
  // cannot claim a strand that asked for another.
  for (sml_data_strand_t *p : c->provisional)
    if (p->provisional_state == SML_PDS_ECHO_SENT && p->remote_node == b->remote_node &&
        p->bundle_id == b->bundle_id && p->cookie == cookie) {
      s = p;
      break;
    }
  if (s == nullptr) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "No match for ECHO_RSP 0x%08x", cookie);
    return false;
  }
  // A strand number taken meanwhile (two HELLOs for one number) is refused.
  if (strand_numbered(b, s->number) != nullptr) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "No matching bundle for 0x%08x 0x%04x",
               s->remote_node, s->bundle_id);
    pds_destroy(c, s);
    return false;
  }
  // GO is sent before the strand enters b->strands. The writer collects strands from that list, so
  // no data can get ahead of GO on this socket.
  sml_header_t go = sml_header_make(SML_OP_GO, 0, b->version, 0, rs_sml_port(sml), 0, sml->node_id, 0);
  if (!sml_send_header_sync(sml, s->socket, &go)) {
    pds_destroy(c, s);
    return false;
  }
  // The timer holds a pointer to s and would mark a joined strand as timed out, so it is cancelled
  // before the strand changes owner.
  if (s->timer != nullptr) rs_timeout_queue_cancel(c->timers, s->timer);
  s->timer = nullptr;
  // The bundle owns the strand from now on. Left in this list, it would also be destroyed when the
  // control thread ends.
  c->provisional.erase(std::remove(c->provisional.begin(), c->provisional.end(), s),
                       c->provisional.end());
  s->in_header_count = 0;
  s->provisional_state = SML_PDS_JOINED;
  s->bundle = b;
  // Taken before the counter goes up: with readable at 0 this is the first strand, and the caller
  // then wakes those waiting on the SML condition.
  bool first = b->readable == 0;
  b->strands->push_back(s);
  b->readable++;
  b->writable++;
  if (b->join_wake[0] != nullptr) {
    const uint8_t one = 1;
    rs_socket_write(b->join_wake[0], &one, 1);  // a full pair has a wake pending already
  }
  // The bundle's write side was already asked to shut, so a strand joining late has to send its
  // own end header as well.
  if (b->write_shutdown != 0) s->write_shutdown = SML_STRAND_WRITE_REQUESTED;
  // Attaching runs without the bundle lock. The hold keeps b from being destroyed meanwhile, which
  // is why failing to find it again is treated as impossible.
  b->hold++;
  sml_bundle_unlock(b);
  error_stack_t *e = sml_link_attach_strand(sml, s);
  bool back = sml_bundle_find_lock(sml, b);
  RS_ASSERT(back, "Bundle lost while held.");
  b->hold--;
  // A failed attach is only logged; the strand stays joined to the bundle.
  if (e != nullptr) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "%s", es_text(e, 3));
    es_free(e);
  }
  return first;
}

// One control packet (b locked); false when the bundle was cut.
bool process_control_packet(control_state *c, sml_bundle_t *b, sml_header_t *h, bool *signal) {
  // A false result makes the caller cut the whole bundle, so it is kept for protocol errors. A
  // SLUG or RATELIMIT naming an unknown strand is logged and the bundle goes on.
  rs_sml_t *sml = c->sml;
  switch (h->opcode) {
    case SML_OP_ECHO_RSP:
      *signal = echo_response(c, b, h->f32[0]) || *signal;
      return true;
    case SML_OP_DATA:
      // On a control strand DATA serves as the end marker, so a nonzero second word is refused.
      if (h->f32[1] != 0) {
        rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Received invalid DATA packet on %s control strand",
                   b->label);
        return false;
      }
      rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_CONTROL, "process_control_packet: Got control strand EOF\n");
      // Only the flag and the sequence are noted here. control_strand_input then takes the socket
      // out of the poll and pokes, and the scan does the release.
      b->flags |= SML_BUNDLE_CONTROL_END;
      b->end_sequence = h->f32[0];
      return true;
    case SML_OP_SLUG: {
      rs_sml_log(sml, LOG_LEVEL_INFORMATION, SML_LOG_LINKS, "process_control_packet: Got SLUG #%u", h->f16[0]);
      sml_data_strand_t *s = strand_numbered(b, h->f16[0]);
      if (s == nullptr)
        rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_LINKS, "Got SLUG for unknown data strand #%u", h->f16[0]);
      else
        sml_strand_slug(sml, s, datetime_now_us());
      return true;
    }
    case SML_OP_RATELIMIT: {
      sml_data_strand_t *s = strand_numbered(b, h->f16[0]);
      if (s == nullptr) {
        rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_LINKS, "Got RATELIMIT for unknown data strand #%u",
                   h->f16[0]);
      } else {
        sml_strand_set_peer_rate(sml, s, h->f16[1]);
        rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LINKS, "process_control_packet: Got RATELIMIT #%u %" PRIu64 "bps tx",
                   h->f16[0], (uint64_t)s->peer_rate);
      }
      return true;
    }
    case SML_OP_KEEPALIVE:
      rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_CONTROL, "process_control_packet: Got KEEPALIVE");
      return true;
    default:
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Unexpected opcode %s on %s control strand",
                 sml_opcode_name(h->opcode), b->label);
      // The peer is told which opcode was refused before the caller cuts the bundle.
      sml_send_error(sml, b->control, h->opcode, 0, SML_ERROR_PROTOCOL, 0);
      return false;
  }
}

// Handles one poll event of a recorded bundle. The cookie is looked up and locked before anything
// in it is read, and each return after that has to unlock it.
void control_strand_input(control_state *c, sml_bundle_t *cookie, uint32_t events) {
  rs_sml_t *sml = c->sml;
  if (!sml_bundle_find_lock(sml, cookie)) {
    RS_FAIL("Invalid cookie");
    return;
  }
  sml_bundle_t *b = cookie;
  bool signal = false;
  rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_CONTROL, "%s cs events", b->label);
  if (events & RS_SOCKET_POLL_ERROR) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "%s cs broke", b->label);
    cut_bundle(c, b);
    sml_bundle_unlock(b);
    return;
  }
  if (events & RS_SOCKET_POLL_READABLE) {
    int64_t n = rs_socket_read(b->control, b->in_header + b->in_header_count,
                               SML_HEADER_SIZE - b->in_header_count);
    // Both end of stream and a read failure cut the bundle, because a proper end arrives as a DATA
    // header first. RS_SOCKET_NOT_READY passes through and leaves the count as it was.
    if (n == 0 || n == RS_SOCKET_FAILED) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "%s cs broke, nr=%" PRIi64 "", b->label, (int64_t)n);
      cut_bundle(c, b);
      sml_bundle_unlock(b);
      return;
    }
    if (n > 0) b->in_header_count += (uint32_t)n;
    // At most one header is handled per event; a partial one stays in b->in_header until the rest
    // arrives.
    if (b->in_header_count == SML_HEADER_SIZE) {
      sml_header_t h;
      memcpy(&h, b->in_header, sizeof h);
      b->in_header_count = 0;
      if (!sml_verify_and_swap_header(sml, b->control, &h, SML_OP_NOP) ||
          !process_control_packet(c, b, &h, &signal)) {
        cut_bundle(c, b);
        sml_bundle_unlock(b);
        return;
      }
      if (b->flags & SML_BUNDLE_CONTROL_END) {
        rs_socket_poll_remove(c->poll, b->control);
        // The thread pokes itself: the release belongs to scan_bundles, which walks the bundles,
        // and b is still locked here.
        sml_poke_control_thread(c->threads, false);
      }
    }
  }
  if ((events & RS_SOCKET_POLL_WRITABLE) && (b->flags & SML_BUNDLE_CONTROL_RECORDED) &&
      write_cs_queue(sml, b))
    rs_socket_poll_disable(c->poll, b->control, RS_SOCKET_POLL_WRITE);
  sml_bundle_unlock(b);
  // The broadcast waits until b is unlocked, so this function does not take list_mutex while
  // holding a bundle lock.
  if (signal) {
    rs_mutex_lock(&sml->list_mutex);
    condition_broadcast(&sml->condition);
    rs_mutex_unlock(&sml->list_mutex);
  }
}

// This and the next three adapt the queue's callback form to the SML functions; user_data is the
// rs_sml_t given at registration.
void timer_decay(void *user_data, rs_timeout_queue_event_t *) {
  sml_rate_limit_decay((rs_sml_t *)user_data);
}
void timer_smooth(void *user_data, rs_timeout_queue_event_t *) {
  sml_rate_smoothing((rs_sml_t *)user_data);
}
void timer_slug(void *user_data, rs_timeout_queue_event_t *) {
  sml_slug_detection((rs_sml_t *)user_data);
}
void timer_penalty(void *user_data, rs_timeout_queue_event_t *) {
  sml_penalty_decay((rs_sml_t *)user_data);
}

// Main loop of the control thread. Each round waits for sockets or the next timer, handles the
// events, runs due timers and then clears timed-out strands. All provisional strands and timers
// are touched from this thread alone, so they need no lock.
void control_thread(void *argument) {
  sml_threads_t *threads = (sml_threads_t *)argument;
  control_state c;
  c.threads = threads;
  c.sml = threads->sml;
  c.poll = rs_socket_poll_create();
  c.timers = rs_timeout_queue_new();
  rs_sml_log(c.sml, LOG_LEVEL_DEBUG, SML_LOG_THREADS, "Control thread up and running");
  rs_socket_t *poke_socket = threads->control_poke_peer;
  // The poke socket and the listeners carry a null cookie and are told apart by their socket
  // pointer, so those tests must come before the null cookie check in the loop.
  rs_socket_poll_add(c.poll, poke_socket, nullptr);
  rs_socket_poll_enable(c.poll, poke_socket, RS_SOCKET_POLL_READ);
  for (rs_socket_t *l : {threads->listener6, threads->listener4})
    if (l != nullptr) {
      rs_socket_poll_add(c.poll, l, nullptr);
      rs_socket_poll_enable(c.poll, l, RS_SOCKET_POLL_READ);
    }
  rs_timeout_queue_add(c.timers, timer_decay, c.sml, SML_DECAY_MS, RS_TIMEOUT_PERIODIC);
  rs_timeout_queue_add(c.timers, timer_smooth, c.sml, SML_SMOOTH_MS, RS_TIMEOUT_PERIODIC);
  rs_timeout_queue_add(c.timers, timer_slug, c.sml, SML_SLUG_MS, RS_TIMEOUT_PERIODIC);
  rs_timeout_queue_add(c.timers, timer_penalty, c.sml, SML_DECAY_MS, RS_TIMEOUT_PERIODIC);
  while (!threads->stop) {
    bool any = false;
    // The wait is limited by the next timer, so periodic work runs even when no socket has events.
    error_stack_t *e = rs_socket_poll_wait(c.poll, rs_timeout_queue_next_timeout(c.timers), &any);
    if (e != nullptr) {
      rs_sml_log(c.sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "control_thread poll: %s", es_text(e, 3));
      es_free(e);
    }
    if (threads->stop) break;
    rs_socket_t *socket = nullptr;
    uint32_t events = 0;
    void *cookie = nullptr;
    while (any && rs_socket_poll_next(c.poll, &socket, &events, &cookie)) {
      if (socket == poke_socket) {
        if ((events & RS_SOCKET_POLL_READABLE) == 0)
          RS_FAIL("SML control thread: Unexpected operation(s) on poke socket");
        drain_poke(poke_socket, "Unexpected read length");
        scan_bundles(&c);
      } else if (socket == threads->listener6 || socket == threads->listener4) {
        accept_strand(&c, socket);
      } else if (cookie == nullptr) {
        RS_FAIL("NULL cookie");
      } else if (is_provisional(&c, cookie)) {
        pds_process_input(&c, (sml_data_strand_t *)cookie, events);
      } else {
        control_strand_input(&c, (sml_bundle_t *)cookie, events);
      }
    }
    // Due timers run in every cycle, also while sockets keep the poll busy.
    if (rs_timeout_queue_next_timeout(c.timers) == 0) {
      rs_timeout_queue_run(c.timers);
      scan_bundles(&c);  // what the timers queued (SLUG) goes out
    }
    // Gathered in a separate list first, because pds_destroy erases from c.provisional and would
    // upset a loop running over it.
    std::vector<sml_data_strand_t *> expired;
    for (sml_data_strand_t *s : c.provisional)
      if (s->provisional_state == SML_PDS_TIMED_OUT) expired.push_back(s);
    for (sml_data_strand_t *s : expired) {
      sml_send_error(c.sml, s->socket, SML_OP_ECHO_RSP, 0, SML_ERROR_PROTOCOL, 0);
      pds_destroy(&c, s);
    }
  }
  // The poll goes before the sockets it refers to. Clearing s->timer leaves the events to the
  // timer queue, which is destroyed last.
  rs_socket_poll_destroy(c.poll);
  c.poll = nullptr;
  for (sml_data_strand_t *s : c.provisional) {
    s->timer = nullptr;
    sml_strand_destroy(s);
  }
  rs_timeout_queue_destroy(c.timers);
}

// ---- writer thread -------------------------------------------------------------------------------

struct writer_state {
  // State owned by the writer thread and passed to its bundle walks.
  sml_threads_t *threads;
  rs_sml_t *sml;
  rs_socket_poll_t *poll;
};

// Takes a hold on each new bundle and gives it up once the bundle is dead or ready for
// destruction. A bundle that is already dead when first seen passes through both steps in one
// call.
int writer_thread_destroy_check(rs_sml_t *sml, sml_bundle_t *b, void *argument) {
  writer_state *w = (writer_state *)argument;
  if ((b->flags & (SML_BUNDLE_WRITER_RECORDED | SML_BUNDLE_WRITER_RELEASED)) == 0) {
    b->hold++;
    b->flags |= SML_BUNDLE_WRITER_RECORDED;
    rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_THREADS,
               "Writer thread(writer_thread_destroy_check): %s recorded, bundlef_hold: %d", b->label,
               (int)b->hold);
  }
  if ((b->flags & (SML_BUNDLE_DEAD | SML_BUNDLE_READY_FOR_DESTROY)) &&
      (b->flags & SML_BUNDLE_WRITER_RECORDED) && !(b->flags & SML_BUNDLE_WRITER_RELEASED)) {
    // The poll keeps strand pointers as cookies, so all strands of the bundle leave it before the
    // hold is given up.
    for (sml_data_strand_t *s : *b->strands) rs_socket_poll_remove(w->poll, s->socket);
    rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_THREADS, "Writer thread(writer_thread_destroy_check): destroying %s",
               b->label);
    // This flag stays set beside the recorded one, so later walks neither record the bundle again
    // nor release it twice.
    b->flags |= SML_BUNDLE_WRITER_RELEASED;
    return SML_WALK_RELEASE;
  }
  return SML_WALK_GO_ON;
}

// Puts into the poll only those strands that have something to send. An idle socket is nearly
// always writable and would make the poll return at once every time; writer_strand takes it out
// again when nothing is left.
int writer_collect(rs_sml_t *, sml_bundle_t *b, void *argument) {
  writer_state *w = (writer_state *)argument;
  if (b->flags & (SML_BUNDLE_DEAD | SML_BUNDLE_READY_FOR_DESTROY)) return SML_WALK_GO_ON;
  if ((b->flags & SML_BUNDLE_WRITER_RECORDED) == 0) return SML_WALK_GO_ON;
  for (sml_data_strand_t *s : *b->strands)
    if (s->out_header_pending != 0 || s->pending_count != 0 ||
        s->write_shutdown == SML_STRAND_WRITE_REQUESTED) {
      rs_socket_poll_add(w->poll, s->socket, s);
      rs_socket_poll_enable(w->poll, s->socket, RS_SOCKET_POLL_WRITE);
    }
  return SML_WALK_GO_ON;
}

// An error on one strand ends the whole bundle. b is locked on entry and stays locked; the caller
// unlocks it.
void strand_fail(writer_state *w, sml_bundle_t *b, sml_data_strand_t *s, const char *text) {
  rs_sml_log(w->sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "%s", text);
  rs_socket_poll_remove(w->poll, s->socket);
  sml_bundle_set_dead(w->sml, b);
}

// A strand's send side is shut (its end header went out).
void strand_shut(writer_state *w, sml_bundle_t *b, sml_data_strand_t *s) {
  rs_sml_log(w->sml, LOG_LEVEL_DEBUG, SML_LOG_DATA, "Shut down %s strand %u", b->label, s->number);
  // Only the sending direction is closed, so the strand can still receive.
  rs_socket_shutdown(s->socket, RS_SOCKET_SHUT_WRITE);
  s->write_shutdown = SML_STRAND_WRITE_SHUT;
  rs_socket_poll_remove(w->poll, s->socket);
  // With three strands writable goes 3, 2, 1, 0, and the bundle's write side counts as shut when
  // the last one is done. A requested destruction waits for this, and the check at the top of the
  // writer loop then releases the bundle.
  if (--b->writable <= 0) {
    b->writable = 0;
    b->write_shutdown = 2;
    if (b->flags & SML_BUNDLE_DESTROY_REQUESTED) b->flags |= SML_BUNDLE_READY_FOR_DESTROY;
  }
}

// Sends as much as the socket takes, in fixed order: pending header, then payload, then the end
// header if a shutdown was asked for. Whatever is left keeps the socket in the poll for the next
// writable event.
void writer_strand(writer_state *w, sml_data_strand_t *s, uint32_t events) {
  rs_sml_t *sml = w->sml;
  sml_bundle_t *b = s->bundle;
  // A strand whose bundle cannot be found any more is just dropped from the poll.
  if (b == nullptr || !sml_bundle_find_lock(sml, b)) {
    rs_socket_poll_remove(w->poll, s->socket);
    return;
  }
  if (events & RS_SOCKET_POLL_ERROR) {
    char host[64];
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "writer_thread: SOCKET_POLL_ERR on %s",
               sml_host_text(rs_socket_remote_addr(s->socket), host, sizeof host));
    rs_socket_poll_remove(w->poll, s->socket);
    sml_bundle_set_dead(sml, b);
    sml_bundle_unlock(b);
    return;
  }
  if (b->flags & SML_BUNDLE_DEAD) {
    rs_socket_poll_remove(w->poll, s->socket);
    sml_bundle_unlock(b);
    return;
  }
  for (;;) {
    if (s->out_header_pending != 0) {
      // The start follows from what is still to go: with 4 bytes pending, writing resumes at
      // SML_HEADER_SIZE - 4.
      uint32_t at = SML_HEADER_SIZE - s->out_header_pending;
      int64_t n = rs_socket_write(s->socket, s->out_header + at, s->out_header_pending);
      if (n == RS_SOCKET_NOT_READY) break;
      if (n < 0) {
        strand_fail(w, b, s, "Error writing to header data strand");
        break;
      }
      rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "writer_thread: wrote %" PRIi64 " bytes of header to %u",
                 (int64_t)n, s->number);
      // Counted in bits, so 100 bytes add 800.
      sml_strand_count_sent(s, 8ull * (uint64_t)n);
      s->out_header_pending -= (uint32_t)n;
      if (s->out_header_pending != 0) break;
      // The header just finished was the end header, so nothing may follow it on this strand.
      if (s->write_shutdown == SML_STRAND_WRITE_END_QUEUED) {
        strand_shut(w, b, s);
        break;
      }
      continue;
    }
    if (s->pending_count != 0) {
      int64_t n = rs_socket_write(s->socket, s->pending + s->pending_offset, s->pending_count);
      if (n == RS_SOCKET_NOT_READY) break;
      if (n < 0) {
        strand_fail(w, b, s, "Error writing data to data strand");
        break;
      }
      rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "writer_thread: wrote at %" PRIu64 " %" PRIi64 " bytes of data to %u",
                 (uint64_t)b->bytes_written, (int64_t)n, s->number);
      sml_strand_count_sent(s, 8ull * (uint64_t)n);
      // Offset and count move together: of 1000 bytes with 600 written, 400 remain at offset 600.
      // The buffer itself is not shifted.
      s->pending_count -= (uint32_t)n;
      s->pending_offset += (uint32_t)n;
      s->tx_payload += (uint64_t)n;
      b->bytes_written += (uint64_t)n;
      if (s->pending_count != 0) break;
      // The strand owns the payload buffer, which must come from new[]. It is freed once the last
      // byte is written, and the loop then looks for more work.
      delete[] s->pending;
      s->pending = nullptr;
      s->pending_offset = 0;
      sml_strand_apply_penalty(s, datetime_now_us());
      continue;
    }
    // Reached only with no header and no payload pending, so the end header cannot cut into data.
    // The state moves to END_QUEUED, which stops a second end header from being built.
    if (s->write_shutdown == SML_STRAND_WRITE_REQUESTED) {
      sml_header_t end = sml_header_make(SML_OP_DATA, 0, 0, 0, 0, 0, 0, 0);
      memcpy(s->out_header, &end, SML_HEADER_SIZE);
      s->out_header_pending = SML_HEADER_SIZE;
      s->write_shutdown = SML_STRAND_WRITE_END_QUEUED;
      continue;
    }
    // Nothing left: the strand needs no more writability.
    rs_socket_poll_remove(w->poll, s->socket);
    break;
  }
  sml_bundle_unlock(b);
}

// Main loop of the writer thread. It has no timers and waits without limit, so work queued without
// a poke stays unsent until something else wakes the thread.
void writer_thread(void *argument) {
  sml_threads_t *threads = (sml_threads_t *)argument;
  writer_state w;
  w.threads = threads;
  w.sml = threads->sml;
  w.poll = rs_socket_poll_create();
  rs_sml_log(w.sml, LOG_LEVEL_DEBUG, SML_LOG_THREADS, "Writer thread up and running");
  rs_socket_t *poke_socket = threads->writer_poke_peer;
  rs_socket_poll_add(w.poll, poke_socket, nullptr);
  rs_socket_poll_enable(w.poll, poke_socket, RS_SOCKET_POLL_READ);
  for (;;) {
    // Runs before the stop test in each round, so bundles that became ready while strands were
    // being written are released without another poke.
    while (sml_bundle_walk(w.sml, writer_thread_destroy_check, &w) == SML_WALK_RELEASE) {
    }
    if (threads->stop) break;
    bool any = false;
    error_stack_t *e = rs_socket_poll_wait(w.poll, -1, &any);
    if (e != nullptr) {
      rs_sml_log(w.sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "writer_thread poll: %s", es_text(e, 3));
      es_free(e);
    }
    if (threads->stop) break;
    rs_socket_t *socket = nullptr;
    uint32_t events = 0;
    void *cookie = nullptr;
    while (any && rs_socket_poll_next(w.poll, &socket, &events, &cookie)) {
      if (socket == poke_socket) {
        if ((events & RS_SOCKET_POLL_READABLE) == 0)
          RS_FAIL("SML writer thread: Unexpected operation(s) on poke socket");
        drain_poke(poke_socket, "Unexpected read length");
        // Record new bundles first so that their strands are collected.
        while (sml_bundle_walk(w.sml, writer_thread_destroy_check, &w) == SML_WALK_RELEASE) {
        }
        // Collecting follows each poke. Strands already in the poll with unsent data are added
        // again here.
        sml_bundle_walk(w.sml, writer_collect, &w);
      } else if ((events & (RS_SOCKET_POLL_WRITABLE | RS_SOCKET_POLL_ERROR)) == 0) {
        RS_FAIL("SML writer thread: Unexpected operation(s) on data strand");
      } else {
        writer_strand(&w, (sml_data_strand_t *)cookie, events);
      }
    }
  }
  rs_socket_poll_destroy(w.poll);
}

// Gives null after logging when the socket cannot be opened. The first character of the host
// chooses the message: "::" is reported as IPv6 and "*" as IPv4.
rs_socket_t *listen_on(rs_sml_t *sml, const char *host, uint16_t port) {
  rs_socket_t *socket = nullptr;
  error_stack_t *e = rs_socket_server(host, port, 15, 0, RS_SOCKET_REUSEADDR, &socket);
  if (e != nullptr) {
    rs_sml_log(sml, LOG_LEVEL_INFORMATION, SML_LOG_FAILURE,
               host[0] == ':' ? "Cannot create IPv6 listening socket"
                              : "Cannot create IPv4 listening socket");
    es_free(e);
    return nullptr;
  }
  return socket;
}

}  // namespace

// Starts no thread and opens no socket; sml_threads_start does both. That function depends on null
// sockets and threads in the new object.
sml_threads_t *sml_threads_new(rs_sml_t *sml) {
  sml_threads_t *t = new sml_threads_t();
  t->sml = sml;
  return t;
}

// Calling it again while the threads run does nothing and gives true. On failure everything opened
// here is undone, so it can be called again later.
bool sml_threads_start(sml_threads_t *t) {
  rs_sml_t *sml = t->sml;
  if (t->control != nullptr) return true;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_THREADS, "Starting asynchronous I/O threads");
  t->listener6 = listen_on(sml, "::", sml->port);
  // IPv4 is tried only when the IPv6 listener fails. If neither opens, the threads start all the
  // same and simply accept no connections.
  if (t->listener6 == nullptr) t->listener4 = listen_on(sml, "*", sml->port);
  rs_socket_t *bound = t->listener6 != nullptr ? t->listener6 : t->listener4;
  // Port 0 lets the system choose, so the real number is read back from the bound socket. If that
  // fails, the port stays 0.
  if (bound != nullptr && sml->port == 0) {
    uint16_t port = 0;
    error_stack_t *e = rs_socket_addr_get_port(rs_socket_local_addr(bound), &port);
    es_free(e);
    sml->port = port;
  }
  // Both pairs come before the threads, because each thread puts its peer end into its poll as
  // soon as it runs.
  error_stack_t *e = rs_socket_pair(&t->control_poke, &t->control_poke_peer);
  if (e == nullptr) e = rs_socket_pair(&t->writer_poke, &t->writer_poke_peer);
  if (e == nullptr) {
    t->control = rs_thread_create(control_thread, t, "SML_control");
    if (t->control == nullptr) RS_FAIL("Cannot start SML control thread");
  }
  if (e == nullptr && t->control != nullptr) {
    t->writer = rs_thread_create(writer_thread, t, "SML_writer");
    if (t->writer == nullptr) RS_FAIL("Cannot start SML writer thread");
  }
  // The writer is created last, so on this path it is not running and only the control thread may
  // need joining.
  if (e != nullptr || t->control == nullptr || t->writer == nullptr) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Cannot start the SML threads");
    es_free(e);
    // Set before the poke, so that the woken thread sees it and leaves its loop.
    t->stop = 1;
    if (t->control != nullptr) {
      poke(t->control_poke, false, "");
      rs_thread_join(t->control);
      t->control = nullptr;
    }
    for (rs_socket_t **s : {&t->control_poke, &t->control_poke_peer, &t->writer_poke,
                            &t->writer_poke_peer, &t->listener6, &t->listener4})
      if (*s != nullptr) {
        rs_socket_close(*s);
        *s = nullptr;
      }
    // Without this reset, threads from a later start would stop at once.
    t->stop = 0;
    return false;
  }
  return true;
}

// Ends both threads, closes the sockets and frees t; null is accepted. A running control thread
// implies a running writer, because a failed start clears the control thread, so both are joined
// under one test. The sockets are closed after the joins, when no poll uses them any more.
void sml_threads_stop(sml_threads_t *t) {
  if (t == nullptr) return;
  if (t->control != nullptr) {
    rs_sml_log(t->sml, LOG_LEVEL_DEBUG, SML_LOG_THREADS, "Stopping asynchronous I/O threads");
    t->stop = 1;
    poke(t->control_poke, false, "");
    rs_thread_join(t->control);
    poke(t->writer_poke, false, "");
    rs_thread_join(t->writer);
  }
  for (rs_socket_t *s : {t->control_poke, t->control_poke_peer, t->writer_poke,
                         t->writer_poke_peer, t->listener6, t->listener4})
    if (s != nullptr) rs_socket_close(s);
  delete t;
}

// The control thread alone is enough to test, since sml_threads_start leaves it set only when both
// threads were created.
bool sml_threads_running(const sml_threads_t *t) { return t != nullptr && t->control != nullptr; }

// Makes the control thread scan all bundles. Null is ignored, and many pokes may end in a single
// scan.
void sml_poke_control_thread(sml_threads_t *t, bool check) {
  if (t == nullptr) return;
  poke(t->control_poke, check, "Control thread poke failed");
}

// Makes the writer record new bundles and collect strands with work, so the work should be queued
// before the call.
void sml_poke_writer_thread(sml_threads_t *t, bool check) {
  if (t == nullptr) return;
  poke(t->writer_poke, check, "Writer thread poke failed");
}
