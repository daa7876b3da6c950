// SML links, rates and penalties.
#include "lib_quillon_c/net/rs_sml_links.h"

#include <cinttypes>
#include <algorithm>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_sml_control.h"
#include "lib_quillon_c/net/rs_sml_threads.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/text/datetime.h"

// ---- arithmetic ----------------------------------------------------------------------------------

uint16_t sml_rate_encode(uint64_t value) {
  // Zero returns here because __builtin_clzll is undefined for 0.
  if (value == 0) return 0;
  // n is the bit length of value; anything above 10 bits is shifted down until its top 10 bits
  // remain, and the shift goes in the upper 6 bits of the code. For 1500, n is 11 and e is 1, so
  // the code is 1 << 10 | 750 = 1774, which decodes to 1500. 1501 gives the same code, as dropped
  // bits round the rate down. The largest e is 54, so the result fits 16 bits.
  uint32_t n = 64 - (uint32_t)__builtin_clzll(value);
  uint32_t e = n > 10 ? n - 10 : 0;
  return (uint16_t)(e << 10 | (uint32_t)(value >> e));
}

uint64_t sml_rate_decode(uint16_t code) { return (uint64_t)(code & 0x3FF) << (code >> 10); }

// Zero on either side means that side sets no limit; with both set, the smaller wins. So (0, 5)
// gives 5, (5, 0) gives 5 and (8, 5) gives 5.
uint64_t sml_effective_limit(uint64_t local, uint64_t peer) {
  if (peer == 0) return local;
  return local != 0 && peer >= local ? local : peer;
}

// Picks a power-of-two multiple of 128 bytes that takes at most about three quarters of a second
// to send at the limit, with 128 as the floor. For 100000 bps, triple is 300000 and b is 1171 * 8
// = 9368, so doubling stops at 8192 unless SML_MAX_PAYLOAD ends it sooner.
uint32_t sml_max_chunk(uint64_t limit) {
  // Beyond UINT64_MAX / 3 the tripling below would wrap, so such limits are treated like no limit.
  if (limit == 0 || limit > UINT64_MAX / 3) return SML_MAX_PAYLOAD;
  uint64_t triple = 3 * limit;
  if (triple < 256) return 128;
  uint64_t b = (triple >> 8) << 3;
  uint64_t chunk = 128;
  while (chunk * 2 <= b && chunk < SML_MAX_PAYLOAD) chunk *= 2;
  return (uint32_t)chunk;
}

// Compares the bits sent, plus one more full chunk, with what the limit allows for the elapsed
// time, and turns the excess into microseconds. With 2000000 bits in 1000000 us, a limit of
// 1000000 and a chunk of 1000, ahead is 2008000 * 1000000 and allowed is 1000000 * 1000000, so the
// delay is 1008000 us.
uint64_t sml_pacing_delay(uint64_t window_bits, uint64_t length_us, uint64_t limit,
                          uint32_t chunk) {
  // Both values are divisors below, so a window with no elapsed time yet or a strand with no limit
  // must leave here.
  if (length_us == 0 || limit == 0) return 0;
  if (window_bits * 1000000 / length_us <= limit) return 0;
  uint64_t ahead = (window_bits + 8ull * chunk) * 1000000;
  uint64_t allowed = limit * (length_us + (8ull * chunk) / limit);
  return ahead > allowed ? (ahead - allowed) / limit : 0;
}

// Goes 0, 2, 6, 18 and so on; once tripling would pass UINT32_MAX the penalty stays where it is.
uint32_t sml_penalty_raise(uint32_t penalty) {
  if (penalty == 0) return 2;
  uint64_t tripled = 3ull * penalty;
  return tripled > UINT32_MAX ? penalty : (uint32_t)tripled;
}

// Takes off a tenth in integer arithmetic: 20 becomes 18, while a value below 10 loses nothing and
// stays the same.
uint32_t sml_penalty_decay(uint32_t penalty) { return penalty - penalty * 10 / 100; }

// Weighted average with 72% history and 28% new bits: a smoothed 1000 and a tick of 2000 give 720
// + 560 = 1280. Each term rounds down on its own.
uint64_t sml_smooth(uint64_t smoothed, uint64_t bits) {
  return smoothed * 72 / 100 + bits * 28 / 100;
}

// The leader is the strand with the most bytes, the first one on a tie. A slug must have received
// something, but less than 60% of the leader's bytes, and have waited more than twice as long; the
// longest wait wins. With bytes {1000, 500, 300} and waits {10, 25, 40}, both later strands
// qualify and index 2 is returned. Both vectors must have the same length and order.
int sml_choose_slug(const std::vector<uint64_t> &bytes, const std::vector<uint64_t> &waited) {
  int leader = -1;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] > 0 && (leader < 0 || bytes[i] > bytes[leader])) leader = (int)i;
  if (leader < 0) return -1;
  int slug = -1;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == 0 || bytes[i] >= bytes[leader] * 6 / 10) continue;
    if (waited[i] <= 2 * waited[leader]) continue;
    if (slug < 0 || waited[i] > waited[slug]) slug = (int)i;
  }
  return slug;
}

// ---- strand rates --------------------------------------------------------------------------------

void sml_strand_set_txlimit(rs_sml_t *sml, sml_data_strand_t *strand) {
  // The window restarts with the new limit, so that bits sent under the old one do not count
  // against it.
  strand->tx_limit = sml_effective_limit(strand->local_tx_limit, strand->peer_rate);
  strand->window_start_us = datetime_now_us();
  strand->window_length_us = 0;
  strand->window_bits = 0;
  strand->max_chunk = sml_max_chunk(strand->tx_limit);
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LINKS, "%s data strand #%u new txlimit %" PRIu64 " maxchunk %u",
             sml_bundle_label(strand->bundle), strand->number, (uint64_t)strand->tx_limit,
             strand->max_chunk);
}

void sml_strand_set_peer_rate(rs_sml_t *sml, sml_data_strand_t *strand, uint16_t code) {
  strand->peer_rate = sml_rate_decode(code);
  sml_strand_set_txlimit(sml, strand);
}

// Adds the time since the last call to the window, then compares the bits counted by
// sml_strand_count_sent with the limit. window_start_us therefore holds the time of the latest
// call or limit change, not the start of the whole window.
void sml_strand_pace(rs_sml_t *sml, sml_data_strand_t *strand, uint64_t now_us) {
  if (strand->tx_limit == 0) return;
  // If the clock has gone back, nothing is added; the unsigned subtraction would otherwise wrap to
  // a huge length.
  if (now_us > strand->window_start_us) strand->window_length_us += now_us - strand->window_start_us;
  strand->window_start_us = now_us;
  uint64_t delay = sml_pacing_delay(strand->window_bits, strand->window_length_us,
                                    strand->tx_limit, strand->max_chunk);
  if (delay == 0) return;
  // The maximum keeps a later send time already set by a penalty or an earlier call.
  strand->next_send_us = std::max<uint64_t>(strand->next_send_us, now_us + delay);
  rs_sml_log(sml, LOG_LEVEL_DEBUG_2, SML_LOG_LINKS, "data strand #%u bps %" PRIu64 " > txlimit %" PRIu64 ", delaying %" PRIu64 "us",
             strand->number,
             (uint64_t)(strand->window_bits * 1000000 / strand->window_length_us),
             (uint64_t)strand->tx_limit, (uint64_t)delay);
}

void sml_strand_count_sent(sml_data_strand_t *strand, uint64_t bits) {
  // The two counters have separate lives: window_bits feeds pacing and is halved by decay_one,
  // while tx_bits_tick feeds smoothing and is cleared by smooth_one.
  strand->window_bits += bits;
  strand->tx_bits_tick += bits;
}

// Each penalty point holds the next send back by 10 us, so a penalty of 18 means at least 180 us
// from now.
void sml_strand_apply_penalty(sml_data_strand_t *strand, uint64_t now_us) {
  if (strand->penalty != 0)
    strand->next_send_us = std::max<uint64_t>(strand->next_send_us, now_us + 10ull * strand->penalty);
}

void sml_strand_slug(rs_sml_t *sml, sml_data_strand_t *strand, uint64_t now_us) {
  // A first penalty becomes 2, and 20 us is what sml_strand_apply_penalty would give for it. For a
  // strand already penalised only the number grows here, and the longer delay takes effect when
  // the penalty is next applied.
  if (strand->penalty == 0) strand->next_send_us = std::max<uint64_t>(strand->next_send_us, now_us + 20);
  strand->penalty = sml_penalty_raise(strand->penalty);
  rs_sml_log(sml, LOG_LEVEL_INFORMATION, SML_LOG_LINKS, "Strand #%u penalty now %u", strand->number,
             strand->penalty);
}

// ---- links ---------------------------------------------------------------------------------------

namespace {

// The magic numbers sit at both ends of the struct, so a wrong pointer or an overwritten object is
// likely to show. rs_sml_links_destroy replaces both before freeing.
bool links_ok(const sml_links_t *links) {
  if (links == nullptr) {
    RS_FAIL("SML links object is NULL");
    return false;
  }
  if (links->magic1 != SML_LINKS_MAGIC1) {
    RS_FAIL("Invalid SML links magic number 1");
    return false;
  }
  if (links->magic2 != SML_LINKS_MAGIC2) {
    RS_FAIL("Invalid SML links magic number 2");
    return false;
  }
  return true;
}

// Frees the link's address copy and its vector, but not the strands the vector points to. The
// mutex is finalised first, so no thread may hold it or wait for it.
void link_destroy(sml_link_t *link) {
  rs_mutex_finalise(&link->mutex);
  if (link->address != nullptr) rs_socket_addr_destroy(link->address);
  delete link->strands;
  link->magic1 = SML_LINK_MAGIC1_DEAD;
  link->magic2 = SML_LINK_MAGIC2_DEAD;
  delete link;
}

error_stack_t *copy_address(rs_socket_addr_t *from, rs_socket_addr_t **to) {
  return rs_socket_addr_create(rs_socket_addr_sockaddr(from), rs_socket_addr_length(from), to);
}

// Find or create the link of an address; links->mutex held.
error_stack_t *find_or_create(rs_sml_t *sml, rs_socket_addr_t *address, sml_link_t **out) {
  sml_links_t *links = sml->links;
  // tail points at the pointer that ends the list, either first or the last link's next, so
  // appending is the same single write for an empty list and a filled one.
  sml_link_t **tail = &links->first;
  for (sml_link_t *l = links->first; l != nullptr; l = l->next) {
    if (rs_socket_addr_equal(l->address, address)) {
      *out = l;
      return nullptr;
    }
    tail = &l->next;
  }
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LINKS, "new sml link");
  // The parentheses zero the struct, so next is null and both limits are 0 until a configuration
  // matches.
  sml_link_t *link = new sml_link_t();
  link->magic1 = SML_LINK_MAGIC1;
  link->magic2 = SML_LINK_MAGIC2;
  if (!rs_mutex_init(&link->mutex, "SML Link Mutex", 0)) {
    delete link;
    return es_new(ES_CODE_GENERIC, "Cannot initialise SML link mutex");
  }
  // The link is not in the list yet, so a failure here only has to undo the mutex and the
  // allocation.
  error_stack_t *e = copy_address(address, &link->address);
  if (e != nullptr) {
    es_add(e, "Cannot create sockaddr for link");
    rs_mutex_finalise(&link->mutex);
    delete link;
    return e;
  }
  // A configured 0 becomes SML_UNLIMITED_BPS because share_out takes two zero limits as an
  // unconfigured link and does nothing.
  if (const sml_link_config_t *c = rs_sml_lookup_config(sml, address)) {
    link->rx_limit = c->rx_limit != 0 ? c->rx_limit : SML_UNLIMITED_BPS;
    link->tx_limit = c->tx_limit != 0 ? c->tx_limit : SML_UNLIMITED_BPS;
  }
  link->strands = new std::vector<sml_data_strand_t *>();
  *tail = link;
  *out = link;
  return nullptr;
}

rs_socket_addr_t *strand_local(sml_data_strand_t *strand) {
  return rs_socket_local_addr(strand->socket);
}

// Share the link's limits among its strands; link->mutex held, no bundle
// lock held (each strand's bundle is found and locked in turn).
void share_out(rs_sml_t *sml, sml_link_t *link) {
  if (link->rx_limit == 0 && link->tx_limit == 0) return;
  char host[64];
  sml_host_text(link->address, host, sizeof host);
  size_t n = link->strands->size();
  // Integer division gives equal shares, so 100000000 bps over 3 strands is 33333333 each. The
  // test for n avoids dividing by zero and leaves the full limit for the log line.
  uint64_t rx = n == 0 ? link->rx_limit : link->rx_limit / n;
  uint64_t tx = n == 0 ? link->tx_limit : link->tx_limit / n;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LINKS,
             "Link %s %" PRIi64 " strands -> rxlimit %" PRId64 "bps/strand txlimit %" PRId64 "bps/strand", host, (int64_t)n,
             (int64_t)rx, (int64_t)tx);
  if (n == 0) return;
  // The encoding rounds down, so the advertised rate does not exceed the share: 50000000 goes out
  // as 762 << 16, which is 49938432.
  uint16_t code = sml_rate_encode(rx);
  for (sml_data_strand_t *s : *link->strands) {
    sml_bundle_t *bundle = s->bundle;
    // A strand whose bundle cannot be found and locked is skipped with its old limits, though it
    // still counted in n.
    if (bundle == nullptr || !sml_bundle_find_lock(sml, bundle)) {
      rs_sml_log(sml, LOG_LEVEL_INFORMATION, SML_LOG_LINKS,
                 "Strand %s failed to update linked bundle with new rate limit.", host);
      continue;
    }
    // Must be set before sml_strand_set_txlimit, which combines it with the peer's rate and
    // restarts the window.
    s->local_tx_limit = tx;
    sml_strand_set_txlimit(sml, s);
    s->local_rx_limit = rx;
    // The receive share cannot be enforced from this end alone, so it is queued for the peer as a
    // SML_OP_RATELIMIT header for this strand.
    sml_header_t h = sml_header_make(SML_OP_RATELIMIT, 0, s->number, code, 0, 0, 0, 0);
    sml_bundle_queue_header(bundle, (const uint8_t *)&h);
    sml_bundle_unlock(bundle);
  }
  // One poke covers the whole round, made after every bundle lock taken in the loop has been
  // released.
  sml_poke_control_thread(sml->threads, false);
}

// Removes the strands matching pred; true when any went.
template <typename P>
bool remove_if(sml_link_t *link, P pred) {
  auto &v = *link->strands;
  size_t before = v.size();
  v.erase(std::remove_if(v.begin(), v.end(), pred), v.end());
  return v.size() != before;
}

}  // namespace

// Returns null when the mutex cannot be initialised, so the caller must check. The list starts
// empty; links appear through find_or_create.
sml_links_t *sml_links_new(rs_sml_t *sml) {
  sml_links_t *links = new sml_links_t();
  links->magic1 = SML_LINKS_MAGIC1;
  links->sml = sml;
  links->first = nullptr;
  links->magic2 = SML_LINKS_MAGIC2;
  if (!rs_mutex_init(&links->mutex, "SML Link List Mutex", 0)) {
    delete links;
    return nullptr;
  }
  return links;
}

// Takes no lock, so other threads must have stopped using the links before this is called.
void rs_sml_links_destroy(sml_links_t *links) {
  if (!links_ok(links)) return;
  rs_sml_log(links->sml, LOG_LEVEL_DEBUG, SML_LOG_LINKS, "rs_sml_links_destroy");
  rs_sml_log(links->sml, LOG_LEVEL_DEBUG, SML_LOG_LINKS, "sml_link_reset");
  while (sml_link_t *l = links->first) {
    // The head moves on before the link is freed, since next lives inside it.
    links->first = l->next;
    rs_sml_log(links->sml, LOG_LEVEL_DEBUG, SML_LOG_LINKS, "sml_link_destroy");
    link_destroy(l);
  }
  rs_mutex_finalise(&links->mutex);
  links->magic1 = SML_LINKS_MAGIC1_DEAD;
  links->magic2 = SML_LINKS_MAGIC2_DEAD;
  delete links;
}

// Makes sure a link exists for the strand's local address without adding the strand, so no limits
// are shared out. sml_link_attach_bundle creates no links itself and relies on them being there.
error_stack_t *sml_link_ensure(rs_sml_t *sml, sml_data_strand_t *strand) {
  if (!links_ok(sml->links)) return es_new(ES_CODE_GENERIC, "SML links object is NULL");
  rs_mutex_lock(&sml->links->mutex);
  sml_link_t *link = nullptr;
  error_stack_t *e = find_or_create(sml, strand_local(strand), &link);
  rs_mutex_unlock(&sml->links->mutex);
  return e;
}

// Adding a strand shrinks the share of those already on the link. The caller must not hold a
// bundle lock, because share_out locks the bundle of each strand in turn.
error_stack_t *sml_link_attach_strand(rs_sml_t *sml, sml_data_strand_t *strand) {
  if (!links_ok(sml->links)) return es_new(ES_CODE_GENERIC, "SML links object is NULL");
  rs_mutex_lock(&sml->links->mutex);
  sml_link_t *link = nullptr;
  error_stack_t *e = find_or_create(sml, strand_local(strand), &link);
  if (e != nullptr) {
    rs_mutex_unlock(&sml->links->mutex);
    return e;
  }
  // The link is locked before the list is released, which leaves no gap in which another thread
  // could detach or change it between the two.
  rs_mutex_lock(&link->mutex);
  rs_mutex_unlock(&sml->links->mutex);
  link->strands->push_back(strand);
  share_out(sml, link);
  rs_mutex_unlock(&link->mutex);
  return nullptr;
}

// Goes through the links and adds the bundle's strands whose local address matches. A strand with
// no matching link is left out, and there is no check for strands already attached, so a second
// call would add them twice.
bool sml_link_attach_bundle(rs_sml_t *sml, sml_bundle_t *bundle) {
  if (!links_ok(sml->links)) return false;
  rs_mutex_lock(&sml->links->mutex);
  for (sml_link_t *link = sml->links->first; link != nullptr; link = link->next) {
    rs_mutex_lock(&link->mutex);
    // The bundle is looked up afresh for each link because its lock is dropped between them, and
    // it may vanish meanwhile. On failure, links already visited keep the strands they were given.
    if (!sml_bundle_find_lock(sml, bundle)) {
      rs_mutex_unlock(&link->mutex);
      rs_mutex_unlock(&sml->links->mutex);
      rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_LINKS, "Bundle lost while linking strands");
      return false;
    }
    bool any = false;
    for (sml_data_strand_t *s : *bundle->strands)
      if (rs_socket_addr_equal(strand_local(s), link->address)) {
        link->strands->push_back(s);
        any = true;
      }
    // Released before share_out, which locks this same bundle again through its strands.
    sml_bundle_unlock(bundle);
    if (any) share_out(sml, link);
    rs_mutex_unlock(&link->mutex);
  }
  rs_mutex_unlock(&sml->links->mutex);
  return true;
}

// Links hold plain pointers and the predicate reads s->bundle, so this has to run while the
// strands still exist.
void sml_link_detach_bundle(rs_sml_t *sml, sml_bundle_t *bundle) {
  // The separate null test makes a missing links object a quiet no-op; a bad magic number still
  // goes through RS_FAIL.
  if (sml->links == nullptr || !links_ok(sml->links)) return;
  rs_mutex_lock(&sml->links->mutex);
  for (sml_link_t *link = sml->links->first; link != nullptr; link = link->next) {
    rs_mutex_lock(&link->mutex);
    bool gone = remove_if(link, [&](sml_data_strand_t *s) { return s->bundle == bundle; });
    // The bundle being detached has left the list; sharing out skips it.
    if (gone && !link->strands->empty()) share_out(sml, link);
    rs_mutex_unlock(&link->mutex);
  }
  rs_mutex_unlock(&sml->links->mutex);
}

void sml_link_detach_strand(rs_sml_t *sml, sml_data_strand_t *strand) {
  if (sml->links == nullptr || !links_ok(sml->links)) return;
  rs_mutex_lock(&sml->links->mutex);
  for (sml_link_t *link = sml->links->first; link != nullptr; link = link->next) {
    rs_mutex_lock(&link->mutex);
    bool gone = remove_if(link, [&](sml_data_strand_t *s) { return s == strand; });
    // The remaining strands take over the freed share: a 90000000 bps link going from three
    // strands to two moves from 30000000 to 45000000 each. An empty link stays in the list for
    // reuse.
    if (gone && !link->strands->empty()) share_out(sml, link);
    rs_mutex_unlock(&link->mutex);
    // A strand has one local address and so belongs to one link; the rest need no search.
    if (gone) break;
  }
  rs_mutex_unlock(&sml->links->mutex);
}

// ---- timers --------------------------------------------------------------------------------------

namespace {

bool live(const sml_bundle_t *bundle) { return (bundle->flags & SML_BUNDLE_DEAD) == 0; }

// Halving time and bits together keeps the measured rate but makes old traffic count for less:
// 8000000 bits in 4000000 us and 4000000 bits in 2000000 us are both 2000000 bps.
int decay_one(rs_sml_t *, sml_bundle_t *bundle, void *) {
  if (live(bundle))
    for (sml_data_strand_t *s : *bundle->strands) {
      s->window_length_us >>= 1;
      s->window_bits >>= 1;
    }
  return SML_WALK_GO_ON;
}

int smooth_one(rs_sml_t *sml, sml_bundle_t *bundle, void *) {
  if (!live(bundle)) return SML_WALK_GO_ON;
  for (sml_data_strand_t *s : *bundle->strands) {
    uint64_t rx = sml_smooth(s->rx_rate, s->rx_bits_tick);
    rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_SMOOTHING, "smoothed #%u rx %" PRIu64 " to %" PRIu64, s->number,
               (uint64_t)s->rx_rate, (uint64_t)rx);
    s->rx_rate = rx;
    // Cleared so that the next tick counts only new bits; an idle strand's rate then fades, for
    // example 1000, 720, 518.
    s->rx_bits_tick = 0;
    uint64_t tx = sml_smooth(s->tx_rate, s->tx_bits_tick);
    rs_sml_log(sml, LOG_LEVEL_DEBUG_3, SML_LOG_SMOOTHING, "smoothed #%u tx %" PRIu64 " to %" PRIu64, s->number,
               (uint64_t)s->tx_rate, (uint64_t)tx);
    s->tx_rate = tx;
    s->tx_bits_tick = 0;
  }
  return SML_WALK_GO_ON;
}

// Runs sml_choose_slug on the bundle's strands and tells the peer which one lags. The strand's own
// penalty is not changed here.
int slug_one(rs_sml_t *sml, sml_bundle_t *bundle, void *) {
  if (!live(bundle) || bundle->strands->empty()) return SML_WALK_GO_ON;
  std::vector<uint64_t> bytes, waited;
  for (sml_data_strand_t *s : *bundle->strands) {
    rs_sml_log(sml, LOG_LEVEL_DEBUG_1, SML_LOG_LINKS, "%s #%u %" PRIu64 " bytes rx %" PRIu64 " us idle",
               bundle->label, s->number, (uint64_t)s->slug_bytes,
               (uint64_t)s->slug_wait_us);
    // Filled in strand order, so the index that comes back can be used directly on
    // bundle->strands.
    bytes.push_back(s->slug_bytes);
    waited.push_back(s->slug_wait_us);
  }
  int slug = sml_choose_slug(bytes, waited);
  if (slug >= 0) {
    sml_data_strand_t *s = (*bundle->strands)[slug];
    rs_sml_log(sml, LOG_LEVEL_INFORMATION, SML_LOG_LINKS, "%s #%u is the slug", bundle->label,
               s->number);
    sml_header_t h = sml_header_make(SML_OP_SLUG, 0, s->number, 0, 0, 0, 0, 0);
    sml_bundle_queue_header(bundle, (const uint8_t *)&h);
    char host[64];
    rs_sml_log(sml, LOG_LEVEL_INFORMATION, SML_LOG_LINKS, "Sent SLUG #%u to %s", s->number,
               sml_host_text(rs_socket_remote_addr(bundle->control), host, sizeof host));
  }
  // Reset whether or not a slug was found, so each pass judges only what arrived since the
  // previous one.
  for (sml_data_strand_t *s : *bundle->strands) s->slug_bytes = s->slug_wait_us = 0;
  return SML_WALK_GO_ON;
}

int penalty_one(rs_sml_t *sml, sml_bundle_t *bundle, void *) {
  if (!live(bundle)) return SML_WALK_GO_ON;
  for (sml_data_strand_t *s : *bundle->strands) {
    // Strands without a penalty are skipped, which also keeps them out of the log.
    if (s->penalty == 0) continue;
    s->penalty = sml_penalty_decay(s->penalty);
    rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LINKS, "%s #%u penalty decayed to %u", bundle->label,
               s->number, s->penalty);
  }
  return SML_WALK_GO_ON;
}

}  // namespace

void sml_rate_limit_decay(rs_sml_t *sml) {
  rs_sml_log(sml, LOG_LEVEL_DEBUG_2, SML_LOG_LINKS, "rate_limit_decay_callback called");
  sml_bundle_walk(sml, decay_one, nullptr);
}

void sml_rate_smoothing(rs_sml_t *sml) { sml_bundle_walk(sml, smooth_one, nullptr); }

void sml_slug_detection(rs_sml_t *sml) { sml_bundle_walk(sml, slug_one, nullptr); }

// Shares its name with the arithmetic overload taking a uint32_t; this one walks the bundles, and
// penalty_one calls the other for each penalised strand.
void sml_penalty_decay(rs_sml_t *sml) {
  rs_sml_log(sml, LOG_LEVEL_DEBUG_2, SML_LOG_LINKS, "penalty_decay_callback called");
  sml_bundle_walk(sml, penalty_one, nullptr);
}
