// SML reading, writing and shutdown: the byte stream over the data
// strands of a bundle. Every entry finds and locks the bundle first; the
// lock is held for the whole call except while a write sleeps or a read
// poll waits (the latter keeps a hold on the bundle).
#include <cinttypes>
#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/net/rs_poll_set.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_control.h"
#include "lib_quillon_c/net/rs_sml_links.h"
#include "lib_quillon_c/net/rs_sml_threads.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/text/rs_random.h"

namespace {

// Cuts written data into numbered DATA packets spread over a bundle's strands, and joins incoming
// packets again in sequence order. rs_sml_write picks a strand for each chunk, and what the socket
// does not take at once stays on that strand for the writer thread. rs_sml_read and
// rs_sml_read_poll share find_input_strand, which parses headers and finds the strand with the
// expected packet. Sequence counters, flags and strand state are used under the bundle lock; after
// releasing it the code must find the bundle again, because it may be gone.
constexpr int64_t kChoiceWaitUs = 50000;

bool dead(const sml_bundle_t *b) { return (b->flags & SML_BUNDLE_DEAD) != 0; }

// Output left over is the tail of a header, of its payload, or both. Such a strand must get no new
// packet, or the bytes of two packets would mix.
bool has_pending(const sml_data_strand_t *s) {
  return s->out_header_pending != 0 || s->pending_count != 0;
}

const char *peer(sml_data_strand_t *s, char *buffer, uint32_t size) {
  return sml_host_text(rs_socket_remote_addr(s->socket), buffer, size);
}

// Outcome of the strand choice besides a strand.
enum choice { CHOSEN, NONE_NOW, BUNDLE_GONE };

// One strand to write the next chunk on (the bundle locked; it may be
// released and found again). NONE_NOW ends the call early.
choice choose_output_strand(rs_sml_t *sml, sml_bundle_t *b, sml_data_strand_t **out) {
  *out = nullptr;
  // One clock reading serves all strands, so their remaining waits can be compared.
  uint64_t now = datetime_now_us();
  std::vector<sml_data_strand_t *> candidates;
  sml_data_strand_t *waiting = nullptr;
  uint64_t least = 0;
  for (sml_data_strand_t *s : *b->strands) {
    if (s->write_shutdown != SML_STRAND_WRITE_OPEN) continue;
    // A strand with output left is the writer thread's until it is empty.
    if (has_pending(s)) continue;
    sml_strand_pace(sml, s, now);
    // The strand may not send yet. Only the one with the shortest wait is remembered, for use when
    // no other strand is free.
    if (s->next_send_us > now) {
      uint64_t wait = s->next_send_us - now;
      if (waiting == nullptr || wait < least) {
        waiting = s;
        least = wait;
      }
      continue;
    }
    candidates.push_back(s);
  }
  if (candidates.empty() && waiting == nullptr) {
    // Every strand still has output with the writer thread: let it work.
    sml_bundle_unlock(b);
    ms_pause_us(1000);
    if (!sml_bundle_find_lock(sml, b)) return BUNDLE_GONE;
    return NONE_NOW;
  }
  if (candidates.empty()) {
    sml_bundle_unlock(b);
    // A short wait is slept out and that strand is then used: 20000 us sleeps 20000 us. With 80000
    // us, above the 50000 us limit, it pauses only 50 us and gives up for this call.
    ms_pause_us(least > (uint64_t)kChoiceWaitUs ? 50 : (int64_t)least);
    // BUNDLE_GONE means the lock is not held, so the caller must return without unlocking.
    if (!sml_bundle_find_lock(sml, b)) return BUNDLE_GONE;
    if (least > (uint64_t)kChoiceWaitUs) return NONE_NOW;
    // The lock was free during the sleep, so another thread may have killed or shut the bundle, or
    // left output on this strand.
    if (dead(b) || b->write_shutdown != 0 || has_pending(waiting)) return NONE_NOW;
    candidates.push_back(waiting);
  }
  // The set is made once per bundle and reused. Each call adds its candidates and removes them
  // again, so no socket stays in it between calls.
  if (b->write_poll == nullptr) b->write_poll = rs_socket_poll_create();
  rs_socket_poll_t *set = b->write_poll;
  for (sml_data_strand_t *s : candidates) {
    rs_socket_poll_add(set, s->socket, s);
    rs_socket_poll_enable(set, s->socket, RS_SOCKET_POLL_WRITE);
  }
  bool any = false;
  // Waits up to 50 ms with the bundle locked, unlike the sleeps above.
  error_stack_t *e = rs_socket_poll_wait(set, kChoiceWaitUs / 1000, &any);
  std::vector<sml_data_strand_t *> writable;
  rs_socket_t *socket = nullptr;
  uint32_t events = 0;
  void *cookie = nullptr;
  while (e == nullptr && any && rs_socket_poll_next(set, &socket, &events, &cookie))
    if ((events & RS_SOCKET_POLL_WRITABLE) && !(events & RS_SOCKET_POLL_ERROR))
      writable.push_back((sml_data_strand_t *)cookie);
    else if (events & RS_SOCKET_POLL_ERROR)
      sml_bundle_set_dead(sml, b);
  // Done before the error and dead checks, so every way out leaves the set empty.
  for (sml_data_strand_t *s : candidates) rs_socket_poll_remove(set, s->socket);
  if (e != nullptr) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "find_output_strand: poll write error %s.",
               es_text(e, 3));
    es_free(e);
    sml_bundle_set_dead(sml, b);
    return NONE_NOW;
  }
  // One strand in error kills the bundle even if others are writable. The write then ends early,
  // and a later write sees the dead flag and returns -1.
  if (writable.empty() || dead(b)) return NONE_NOW;
  // Keep the candidates' order, so the pick depends only on the generator.
  std::vector<sml_data_strand_t *> ordered;
  // The list cannot be empty here, since each writable strand came from candidates, so the modulus
  // below is not zero. With three strands, a random 7 picks index 1.
  for (sml_data_strand_t *s : candidates)
    if (std::find(writable.begin(), writable.end(), s) != writable.end()) ordered.push_back(s);
  *out = ordered[rs_random_u32(b->random) % ordered.size()];
  return CHOSEN;
}

// Sends one chunk; -1 on a write error (bundle dead), else 0.
int send_chunk(rs_sml_t *sml, sml_bundle_t *b, sml_data_strand_t *s, const uint8_t *data,
               uint32_t chunk, bool last) {
  char host[64];
  // The number is used up before the write. That leaves no gap, because a part not sent is kept
  // for the writer thread and a failed write kills the bundle.
  sml_header_t h = sml_header_make(SML_OP_DATA, last ? 1 : 0, 0, 0, 0, 0, b->send_sequence, chunk);
  b->send_sequence++;
  s->tx_packets++;
  int64_t n = rs_socket_write(s->socket, &h, SML_HEADER_SIZE);
  if (n == RS_SOCKET_FAILED) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Write of DATA header to %s failed",
               peer(s, host, sizeof host));
    sml_bundle_set_dead(sml, b);
    return -1;
  }
  sml_strand_count_sent(s, SML_DATA_HEADER_BITS);
  // A socket that takes nothing counts as 0 bytes written, so the whole header becomes pending.
  if (n == RS_SOCKET_NOT_READY) n = 0;
  int64_t m = 0;
  if (n < (int64_t)SML_HEADER_SIZE) {
    // The writer thread sends the tail from offset 28 - pending.
    memcpy(s->out_header, (const uint8_t *)&h, SML_HEADER_SIZE);
    // If 10 of the 28 bytes went out, 18 are pending and sending resumes at offset 10. The payload
    // is not tried, as it must follow a complete header; m stays 0 and the whole chunk is kept
    // below.
    s->out_header_pending = SML_HEADER_SIZE - (uint32_t)n;
    if (n > 0)
      rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "sml_write: partial header write (%" PRIi64 " of %u) to %u",
                 (int64_t)n, SML_HEADER_SIZE, s->number);
  } else {
    rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "sml_write: wrote header to %u", s->number);
    m = rs_socket_write(s->socket, data, chunk);
    if (m == RS_SOCKET_FAILED) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Data write to %s failed",
                 peer(s, host, sizeof host));
      sml_bundle_set_dead(sml, b);
      return -1;
    }
    if (m == RS_SOCKET_NOT_READY) m = 0;
  }
  sml_strand_count_sent(s, 8ull * (uint64_t)m);
  s->tx_payload += (uint64_t)m;
  if (m < (int64_t)chunk) {
    rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "sml_write: partial data write at %" PRIu64 " (%" PRIi64 " of %" PRIi64 ") to %u",
               (uint64_t)b->bytes_written, (int64_t)m, (int64_t)chunk, s->number);
    // Allocated on the first leftover and kept for later ones. It holds SML_MAX_PAYLOAD bytes, so
    // a chunk must not be larger.
    if (s->pending == nullptr) s->pending = new uint8_t[SML_MAX_PAYLOAD];
    // Copied because the caller may reuse its buffer once the write returns. With a chunk of 1000
    // and 600 taken, 400 bytes are kept.
    memcpy(s->pending, data + m, chunk - (size_t)m);
    s->pending_count = chunk - (uint32_t)m;
    s->pending_offset = 0;
  } else {
    rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "sml_write: wrote data at %" PRIu64 " (%" PRIi64 ") to %u",
               (uint64_t)b->bytes_written, (int64_t)m, s->number);
    sml_strand_apply_penalty(s, datetime_now_us());
  }
  // The writer thread is woken only after both leftovers are recorded, and only if there is
  // something for it to send.
  if (has_pending(s)) sml_poke_writer_thread(sml->threads, true);
  b->bytes_written += (uint64_t)m;
  return 0;
}

// Used on entry and again between chunks, because choosing a strand can release the lock and let
// the bundle's state change.
bool write_refused(rs_sml_t *sml, sml_bundle_t *b) {
  if (dead(b)) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_ENTRY, "rs_sml_write: bundle is dead, returning ERROR");
    return true;
  }
  if (b->write_shutdown != 0) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_ENTRY, "rs_sml_write: bundle is shut down, returning ERROR");
    return true;
  }
  return false;
}

// Kills the bundle on a bad DATA header (hostile or broken peer).
sml_data_strand_t *fail_input(rs_sml_t *sml, sml_bundle_t *b) {
  // The null result looks like "no input yet", so callers of find_input_strand must test dead() to
  // tell the two apart.
  sml_bundle_set_dead(sml, b);
  return nullptr;
}

// The signed difference keeps the order right when the counter wraps: 1 against 0xFFFFFFFF gives
// 2, not a large negative number. It holds while the two are less than 2^31 apart.
int32_t seq_diff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

sml_data_strand_t *find_input_strand(rs_sml_t *sml, sml_bundle_t *b, sml_data_strand_t **slug) {
  *slug = nullptr;
  // Counts strands whose current packet is ahead of the expected one; used at the end to work out
  // which strand is holding up the stream.
  int32_t later = 0;
  sml_data_strand_t *idle = nullptr;
  char host[64];
  for (sml_data_strand_t *s : *b->strands) {
    if (s->read_end) continue;
    bool ready = false;
    error_stack_t *e = rs_socket_read_poll(s->socket, 0, &ready);
    if (e != nullptr) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "find_input_strand: poll read error %s.",
                 es_text(e, 3));
      es_free(e);
      return fail_input(sml, b);
    }
    // A header was parsed earlier and its payload is not finished, so the next bytes are not a
    // header. A packet ahead of its turn is left in the socket until the sequence reaches it; no
    // reorder buffer is needed.
    if (s->in_remaining > 0) {
      if (s->in_sequence == b->recv_sequence) {
        if (ready) return s;
        *slug = s;
        return nullptr;
      }
      later++;
      continue;
    }
    if (!ready) {
      idle = s;
      continue;
    }
    // A header may arrive in pieces. The count survives between calls, so after 8 bytes the next
    // read asks for the other 20.
    int64_t n = rs_socket_read(s->socket, s->in_header + s->in_header_count,
                               SML_HEADER_SIZE - s->in_header_count);
    if (n == RS_SOCKET_NOT_READY) {
      idle = s;
      continue;
    }
    // A strand must end with an all-zero DATA header, so the socket closing before that counts as
    // a failure.
    if (n <= 0) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE,
                 "find_input_strand: EOF or read error on data strand to %s, nr %" PRIi64 "",
                 peer(s, host, sizeof host), (int64_t)n);
      return fail_input(sml, b);
    }
    s->rx_bits_tick += 8ull * (uint64_t)n;
    s->slug_bytes += (uint64_t)n;
    s->in_header_count += (uint32_t)n;
    if (s->in_header_count < SML_HEADER_SIZE) continue;
    sml_header_t h;
    memcpy(&h, s->in_header, sizeof h);
    // Reset now, so that the next header on this strand starts at the front of the buffer.
    s->in_header_count = 0;
    if (!sml_verify_and_swap_header(sml, s->socket, &h, SML_OP_DATA)) return fail_input(sml, b);
    if (h.f32[1] == 0) {
      // An all-zero DATA header ends the strand; anything else with length 0 is wrong.
      if (h.sub != 0 || h.f32[0] != 0) return fail_input(sml, b);
      s->read_end = 1;
      // readable counts the strands that have not ended; at 0 the readers report end of stream.
      b->readable--;
      rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_DATA, "find_input_strand: %s #%u logical EOF, %d strands left",
                 b->label, s->number, (int)b->readable);
      break;
    }
    uint32_t seq = h.f32[0];
    // Once the end is known, no packet may have that number or a higher one. With an end of 10,
    // packet 9 passes and packet 10 is refused.
    bool beyond = (b->flags & SML_BUNDLE_CONTROL_END) && seq_diff(b->end_sequence, seq) <= 0;
    // A packet before the expected one was delivered already (or never will be).
    if (beyond || seq_diff(seq, b->recv_sequence) < 0 || h.f32[1] > SML_MAX_PAYLOAD) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Invalid sequence number on %s #%u", b->label,
                 s->number);
      return fail_input(sml, b);
    }
    // These fields describe the packet until its payload is used up, and let a later call continue
    // it without parsing again.
    s->in_remaining = h.f32[1];
    s->in_sequence = seq;
    s->in_last = h.sub != 0;
    // The earlier poll result may have covered only the header bytes just read, so readiness is
    // asked again for the payload.
    e = rs_socket_read_poll(s->socket, 0, &ready);
    if (e != nullptr) {
      es_free(e);
      return fail_input(sml, b);
    }
    if (seq == b->recv_sequence) {
      rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "find_input_strand: found it, %s data",
                 ready ? "got" : "no");
      if (ready) return s;
      *slug = s;
      return nullptr;
    }
    rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "find_input_strand: want sequence %u, got sequence %u",
               b->recv_sequence, seq);
    later++;
  }
  rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "find_input_strand: nothing");
  // If every readable strand but one holds a later packet, the missing one must come on the one
  // left. With 3 readable and 2 later, the idle strand is the slug.
  if (b->readable == later + 1 && idle != nullptr) *slug = idle;
  return nullptr;
}

}  // namespace

// Returns the bytes accepted, which may be fewer than asked, RS_SOCKET_NOT_READY if none were, or
// -1. An error after some chunks also gives -1, without saying how many went out.
int64_t rs_sml_write(rs_sml_t *sml, sml_bundle_t *b, const void *buffer, int64_t length) {
  if (length < 0) {
    RS_FAIL("Length is negative");
    return -1;
  }
  if (!sml_bundle_find_lock(sml, b)) return -1;
  rs_sml_log(sml, LOG_LEVEL_DEBUG_2, SML_LOG_ENTRY, "rs_sml_write(%s, ..., %" PRIi64 ")", b->label, (int64_t)length);
  if (length == 0) {
    sml_bundle_unlock(b);
    return 0;
  }
  if (write_refused(sml, b)) {
    sml_bundle_unlock(b);
    return -1;
  }
  const uint8_t *data = (const uint8_t *)buffer;
  int64_t offset = 0;
  while (offset < length) {
    sml_data_strand_t *s = nullptr;
    choice c = choose_output_strand(sml, b, &s);
    if (c == BUNDLE_GONE) return -1;
    if (c == NONE_NOW) {
      rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "rs_sml_write: null p_data_strand, may return AGAIN");
      break;
    }
    uint32_t chunk = s->max_chunk;
    // With a max_chunk of 1000, 2500 bytes go as 1000, 1000 and 500, and only the third is marked
    // last. If the call ends early, no chunk carries the mark and the stream stays open for the
    // rest.
    if ((int64_t)chunk >= length - offset) chunk = (uint32_t)(length - offset);
    bool last = offset + chunk == length;
    if (send_chunk(sml, b, s, data + offset, chunk, last) < 0) {
      sml_bundle_unlock(b);
      return -1;
    }
    // The whole chunk counts as accepted even if part of it is pending, because the strand holds a
    // copy. The caller must not send those bytes again.
    offset += chunk;
    if (offset < length && write_refused(sml, b)) {
      sml_bundle_unlock(b);
      return -1;
    }
  }
  sml_bundle_unlock(b);
  if (offset == length)
    rs_sml_log(sml, LOG_LEVEL_DEBUG_2, SML_LOG_ENTRY, "rs_sml_write: returning %" PRIi64 "", (int64_t)length);
  return offset > 0 ? offset : RS_SOCKET_NOT_READY;
}

int64_t rs_sml_read(rs_sml_t *sml, sml_bundle_t *b, void *buffer, int64_t size) {
  if (size < 0) {
    RS_FAIL("Length is negative");
    return -1;
  }
  if (!sml_bundle_find_lock(sml, b)) return -1;
  rs_sml_log(sml, LOG_LEVEL_DEBUG_2, SML_LOG_ENTRY, "rs_sml_read(%s, ..., %" PRIi64 ")\n", b->label, (int64_t)size);
  // Tested before the dead flag, so a stream whose strands have all ended reads as 0, not as an
  // error.
  if (b->readable == 0 || size == 0) {
    sml_bundle_unlock(b);
    return 0;
  }
  if (dead(b)) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_ENTRY, "rs_sml_read: bundle is dead, returning ERROR");
    sml_bundle_unlock(b);
    return -1;
  }
  uint8_t *out = (uint8_t *)buffer;
  int64_t got = 0;
  char host[64];
  for (;;) {
    sml_data_strand_t *slug = nullptr;
    // Searched again on every round, since the next packet may be on another strand.
    sml_data_strand_t *s = find_input_strand(sml, b, &slug);
    if (dead(b)) {
      // Bytes already copied are returned instead of being lost; -1 is given only when there are
      // none.
      got = got > 0 ? got : -1;
      break;
    }
    if (s == nullptr) {
      // With nothing copied, open strands mean "try again" and no open strands mean end of stream.
      if (got == 0) got = b->readable != 0 ? (int64_t)RS_SOCKET_NOT_READY : 0;
      break;
    }
    // Stays within both the packet and the caller's space. With 1000 bytes left in the packet and
    // room for 300, the other 700 stay on the strand for the next read.
    int64_t want = std::min<int64_t>(s->in_remaining, size - got);
    int64_t n = rs_socket_read(s->socket, out + got, want);
    if (n == RS_SOCKET_NOT_READY) continue;
    if (n <= 0) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "EOF or read error on data strand to %s, nr %" PRIi64 "",
                 peer(s, host, sizeof host), (int64_t)n);
      sml_bundle_set_dead(sml, b);
      got = got > 0 ? got : -1;
      break;
    }
    s->rx_bits_tick += 8ull * (uint64_t)n;
    s->slug_bytes += (uint64_t)n;
    s->rx_payload += (uint64_t)n;
    s->in_remaining -= (uint32_t)n;
    got += n;
    if (s->in_remaining == 0) {
      // Moves on only when the packet is used up, so a partly read packet is still the expected
      // one on the next call.
      b->recv_sequence++;
      s->rx_packets++;
      // Stops at the last packet of a write even if there is room, so one read does not join the
      // data of two writes.
      if (s->in_last) break;
    }
    if (got == size) break;
  }
  rs_sml_log(sml, LOG_LEVEL_DEBUG_2, SML_LOG_ENTRY, "rs_sml_read(%s, %" PRIi64 "): returning %" PRIi64 "", b->label,
             (int64_t)size, (int64_t)got);
  sml_bundle_unlock(b);
  return got;
}

// Ready means that a read will not have to wait: there is input, or the stream has ended. A
// timeout gives false with no error, while a dead or vanished bundle gives an error.
error_stack_t *rs_sml_read_poll(rs_sml_t *sml, sml_bundle_t *b, uint64_t timeout_us, bool *ready) {
  *ready = false;
  if (!sml_bundle_find_lock(sml, b)) return es_new(ES_CODE_COMMUNICATION, "SML connection died");
  rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_ENTRY, "rs_sml_read_poll(%s,%" PRIu64 ")\n", b->label,
             (uint64_t)timeout_us);
  uint64_t start = datetime_now_us();
  rs_socket_poll_t *set = nullptr;
  error_stack_t *result = nullptr;
  for (;;) {
    if (dead(b)) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_ENTRY, "rs_sml_read_poll: bundle is dead");
      result = es_new(ES_CODE_COMMUNICATION, "Error reading network socket: %s.", "Bundle is dead");
      break;
    }
    sml_data_strand_t *slug = nullptr;
    if (find_input_strand(sml, b, &slug) != nullptr) {
      *ready = true;
      break;
    }
    // The search itself killed the bundle; the next round's first test turns that into the error
    // result.
    if (dead(b)) continue;
    if (slug != nullptr)
      rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "%s slug is #%u", b->label, slug->number);
    if (b->readable == 0) {
      rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "rs_sml_read_poll(%s): EOF", b->label);
      *ready = true;
      break;
    }
    uint64_t spent = datetime_now_us() - start;
    // Tested after the search, so a timeout of 0 still looks for input once.
    if (spent >= timeout_us) {
      rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "rs_sml_read_poll: no input, no timeout");
      break;
    }
    // The set belongs to this call, because the wait below runs without the bundle lock.
    if (set == nullptr) set = rs_socket_poll_create();
    // Repeated each round so that the set follows the current strand list and drops strands that
    // have ended.
    for (sml_data_strand_t *s : *b->strands) {
      if (s->read_end) {
        rs_socket_poll_remove(set, s->socket);
        continue;
      }
      rs_socket_poll_add(set, s->socket, s);
      rs_socket_poll_enable(set, s->socket, RS_SOCKET_POLL_READ);
    }
    rs_socket_t *wake = b->join_wake[1];
    if (wake != nullptr) {
      uint8_t drain[64];
      // Old wake bytes are drained first, or the wait would return at once on every round. New
      // ones end the wait even without strand input, and the strands are then searched again.
      while (rs_socket_read(wake, drain, sizeof drain) > 0) {
      }
      rs_socket_poll_add(set, wake, nullptr);
      rs_socket_poll_enable(set, wake, RS_SOCKET_POLL_READ);
    }
    // Raised before the lock is released and lowered only after it is held again, so the bundle is
    // marked as in use for the whole wait.
    b->hold++;
    sml_bundle_unlock(b);
    uint64_t before = datetime_now_us();
    bool any = false;
    // Rounded up to whole milliseconds: 1500 us becomes 2 and 1 us becomes 1. Rounding down would
    // give 0 and make the last stretch a busy loop.
    error_stack_t *e = rs_socket_poll_wait(set, (int64_t)((timeout_us - spent + 999) / 1000), &any);
    uint64_t waited = datetime_now_us() - before;
    // The bundle is gone and the lock is not held, so neither the hold nor the lock may be
    // touched; only the local set and error are released.
    if (!sml_bundle_find_lock(sml, b)) {
      es_free(e);
      rs_socket_poll_destroy(set);
      return es_new(ES_CODE_COMMUNICATION, "SML bundle died");
    }
    b->hold--;
    if (e != nullptr) {
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "rs_sml_read_poll(%s): poll() error %s.", b->label,
                 es_text(e, 3));
      // Handed to the caller, who then owns the error; it is therefore not freed here.
      result = e;
      break;
    }
    if (!any) {
      rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_DATA, "rs_sml_read_poll(%s): poll() timed out", b->label);
      break;
    }
    // The time is charged to the strand that held up the stream, and only when the wait ended with
    // an event.
    if (slug != nullptr) slug->slug_wait_us += waited;
  }
  if (set != nullptr) rs_socket_poll_destroy(set);
  rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_ENTRY, "rs_sml_read_poll(%s): returning %s", b->label,
             *ready ? "TRUE" : "FALSE");
  sml_bundle_unlock(b);
  return result;
}

bool rs_sml_shutdown(rs_sml_t *sml, sml_bundle_t *b, uint32_t mode) {
  // Mode 0 shuts reading, 1 writing and 2 both.
  if (mode > 2) {
    RS_FAIL("Unknown shutdown mode");
    return false;
  }
  if (!sml_bundle_find_lock(sml, b)) return false;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_ENTRY, "rs_sml_shutdown(%s, %u)", b->label, mode);
  if (dead(b)) {
    sml_bundle_unlock(b);
    return false;
  }
  if (mode == 0 || mode == 2)
    for (sml_data_strand_t *s : *b->strands) {
      // The test keeps a strand that has already ended from being subtracted from readable twice.
      if (!s->read_end) {
        s->read_end = 1;
        b->readable--;
      }
      rs_socket_shutdown(s->socket, RS_SOCKET_SHUT_READ);
    }
  if ((mode == 1 || mode == 2) && b->write_shutdown == 0) {
    // New writes are refused from here on. The strands are only marked, and the writer thread is
    // woken to carry on from there; a repeated call changes nothing on this side.
    b->write_shutdown = 1;
    for (sml_data_strand_t *s : *b->strands)
      if (s->write_shutdown == SML_STRAND_WRITE_OPEN) s->write_shutdown = SML_STRAND_WRITE_REQUESTED;
    sml_poke_writer_thread(sml->threads, false);
  }
  sml_bundle_unlock(b);
  return true;
}
