// SML instance and bundles: creation on both sides, holds, destruction and
// the bundle report. The threads are in rs_sml_threads, the byte stream in
// rs_sml_io.
#include "lib_quillon_c/net/rs_sml.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/crypt/encrypt.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/net/rs_poll_set.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_sml_control.h"
#include "lib_quillon_c/net/rs_sml_links.h"
#include "lib_quillon_c/net/rs_sml_threads.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_random.h"

namespace {

// The single SML instance of the process: rs_sml_new sets it and refuses to run while it is set,
// and rs_sml_destroy clears it as one of its last steps, after which a new instance can be made.
rs_sml_t *g_instance = nullptr;

// A clean close waits this long for the threads to finish the strands'
// ends; then the bundle is killed so that a peer that stopped reading
// cannot hold the caller for ever.
constexpr uint64_t kDestroyWaitMs = 10000;

// Steps back from the embedded link to the bundle that holds it, the reverse of &b->link. The list
// head sml->bundles is a bare link with no bundle around it, so the loops compare against the head
// before they call this.
sml_bundle_t *bundle_of(link_t *l) {
  return (sml_bundle_t *)((char *)l - offsetof(sml_bundle_t, link));
}

// The caller holds list_mutex. The argument is compared by address and never dereferenced, so a
// pointer to a bundle that has already been freed may be passed; this is what lets the entry
// points take a stale pointer.
bool in_list(rs_sml_t *sml, const sml_bundle_t *bundle) {
  for (link_t *l = sml->bundles.forward; l != &sml->bundles; l = l->forward)
    if (bundle_of(l) == bundle) return true;
  return false;
}

uint64_t now_ms() { return datetime_now_ms(); }

}  // namespace

// ---- instance ------------------------------------------------------------------------------------

void rs_sml_check(const rs_sml_t *sml) {
  // The checks go on after a failed one, and the null case returns explicitly, because the code
  // does not count on RS_FAIL to leave the function.
  if (g_instance == nullptr) RS_FAIL("SML not initialised");
  if (sml == nullptr) {
    RS_FAIL("SML is NULL.");
    return;
  }
  if (sml->magic1 != RS_SML_MAGIC1) RS_FAIL("SML Magic 1.");
  if (sml->magic2 != RS_SML_MAGIC2) RS_FAIL("SML Magic 2.");
}

rs_sml_t *rs_sml_instance(void) { return g_instance; }

// Builds the instance step by step; each failure undoes the earlier steps in reverse order and
// returns null with g_instance still unset. The condition is tied to list_mutex, so wait_for can
// sleep on it while it holds that mutex.
rs_sml_t *rs_sml_new(void) {
  if (g_instance != nullptr) {
    RS_FAIL("SML initialised twice");
    return nullptr;
  }
  rs_sml_t *sml = new rs_sml_t();
  if (!rs_mutex_init(&sml->random_mutex, "SML Random Mutex", 0)) {
    delete sml;
    return nullptr;
  }
  if (!rs_mutex_init(&sml->list_mutex, "SML Bundle Mutex", 0)) {
    rs_mutex_finalise(&sml->random_mutex);
    delete sml;
    return nullptr;
  }
  if (!condition_init(&sml->condition, &sml->list_mutex)) {
    rs_mutex_finalise(&sml->list_mutex);
    rs_mutex_finalise(&sml->random_mutex);
    delete sml;
    return nullptr;
  }
  sml->magic1 = RS_SML_MAGIC1;
  sml->magic2 = RS_SML_MAGIC2;
  sml->port = SML_DEFAULT_PORT;
  sml->log_level = LOG_LEVEL_SILENCE;
  sml->log_mask = 0;
  // The bundle list is circular with this link as its head: a walk ends when it comes back to
  // &sml->bundles.
  link_init(&sml->bundles);
  encrypt_random_fill(&sml->node_id, sizeof sml->node_id);
  uint64_t seed = 0;
  encrypt_random_fill(&seed, sizeof seed);
  sml->random = rs_random_create(seed);
  // Published, with the magic numbers already in place, before the threads and links objects are
  // built from sml, so rs_sml_check on it passes from here on.
  g_instance = sml;
  sml->threads = sml_threads_new(sml);
  sml->links = sml_links_new(sml);
  return sml;
}

// The port can change only while the threads are not running; otherwise the call is reported and
// the old port stays.
void rs_sml_set_port(rs_sml_t *sml, uint16_t port) {
  rs_sml_check(sml);
  if (sml_threads_running(sml->threads)) {
    RS_FAIL("SML port in use.");
    return;
  }
  sml->port = port;
}

uint16_t rs_sml_port(const rs_sml_t *sml) { return sml->port; }

void rs_sml_set_log_level(rs_sml_t *sml, uint32_t level, uint32_t mask) {
  rs_sml_check(sml);
  sml->log_level = level;
  sml->log_mask = mask;
}

void rs_sml_log(rs_sml_t *sml, uint32_t level, uint32_t mask, const char *format, ...) {
  // Levels below the configured one are dropped. With no log attached, every call is a cheap
  // no-op.
  if (sml == nullptr || sml->log == nullptr || level < sml->log_level) return;
  // The mask filters LOG_LEVEL_DEBUG and below; anything above passes whatever its mask. With the
  // initial log_mask of 0 no debug message gets out, even when the level would allow it.
  if (level <= LOG_LEVEL_DEBUG && (mask & sml->log_mask) == 0) return;
  va_list args;
  va_start(args, format);
  log_vprintf(sml->log, level, nullptr, nullptr, 0, format, args);
  va_end(args);
}

uint32_t sml_random_cookie(rs_sml_t *sml) {
  // Cookies prove that a data strand belongs to the peer that holds the
  // control strand: they come from the system's cryptographic generator.
  uint32_t cookie = 0;
  if (!encrypt_random_fill_strict(&cookie, sizeof cookie)) encrypt_random_fill(&cookie, sizeof cookie);
  return cookie;
}

// Returns buffer in every case, so it can be used directly as a printf argument. On a null address
// or a failed lookup the text is "?", which rs_sml_create_client compares against to detect the
// failure.
const char *sml_host_text(rs_socket_addr_t *address, char *buffer, uint32_t size) {
  snprintf(buffer, size, "?");
  if (address == nullptr) return buffer;
  rope_t *host = rope_create_str("");
  error_stack_t *e = rs_socket_addr_get_host(address, host);
  if (e == nullptr) snprintf(buffer, size, "%s", rope_str(host));
  es_free(e);
  rope_destroy(host);
  return buffer;
}

// ---- records -------------------------------------------------------------------------------------

bool sml_bundle_ok(const sml_bundle_t *bundle) {
  if (bundle == nullptr) {
    RS_FAIL("Bundle is NULL");
    return false;
  }
  if (bundle->magic1 != SML_BUNDLE_MAGIC1) {
    RS_FAIL("Invalid bundle magic number 1");
    return false;
  }
  if (bundle->magic2 != SML_BUNDLE_MAGIC2) {
    RS_FAIL("Invalid bundle magic number 2");
    return false;
  }
  // A live bundle has at least one hold: bundle_new starts with 1 and sml_bundle_destroy never
  // takes the count below 1.
  if (bundle->hold == 0) RS_FAIL("Zero bundle hold count");
  if (bundle->strands == nullptr) RS_FAIL("Data strand array is NULL");
  if (bundle->control == nullptr) RS_FAIL("Control strand socket is NULL");
  if (bundle->out_queue == nullptr) RS_FAIL("Control strand header array is NULL");
  return true;
}

bool sml_strand_ok(const sml_data_strand_t *strand) {
  if (strand == nullptr) {
    RS_FAIL("Data strand object is NULL");
    return false;
  }
  if (strand->magic1 != SML_STRAND_MAGIC1) {
    RS_FAIL("Invalid data strand magic number 1");
    return false;
  }
  if (strand->magic2 != SML_STRAND_MAGIC2) {
    RS_FAIL("Invalid data strand magic number 2");
    return false;
  }
  if (strand->socket == nullptr) RS_FAIL("Data strand socket object is NULL");
  // Equal to SML_HEADER_SIZE is allowed: it means a whole header has been collected. Only a larger
  // count is out of range.
  if (strand->in_header_count > SML_HEADER_SIZE) RS_FAIL("Invalid data strand header offset");
  return true;
}

// Accepts null, because a strand may not belong to a bundle yet; its log lines then say
// "provisional".
const char *sml_bundle_label(const sml_bundle_t *bundle) {
  return bundle != nullptr && bundle->label != nullptr ? bundle->label : "provisional";
}

// The strand takes over the socket, which sml_strand_destroy closes. The bundle is merely pointed
// to: adding the strand to bundle->strands is left to the caller.
sml_data_strand_t *sml_strand_new(rs_sml_t *sml, rs_socket_t *socket, sml_bundle_t *bundle,
                                  uint32_t state) {
  sml_data_strand_t *s = new sml_data_strand_t();
  s->magic1 = SML_STRAND_MAGIC1;
  s->magic2 = SML_STRAND_MAGIC2;
  s->sml = sml;
  s->bundle = bundle;
  s->socket = socket;
  link_init(&s->provisional_link);
  s->provisional_state = state;
  s->max_chunk = SML_MAX_PAYLOAD;
  s->window_start_us = datetime_now_us();
  return s;
}

// Frees the strand and closes its socket but does not take it out of bundle->strands, so the
// caller must drop that entry or the whole vector. The bundle must still be alive, as its label is
// read for the log.
void sml_strand_destroy(sml_data_strand_t *strand) {
  if (!sml_strand_ok(strand)) return;
  rs_sml_t *sml = strand->sml;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "Destroying %s data strand #%u",
             sml_bundle_label(strand->bundle), strand->number);
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "%s data strand #%u: avg TX %" PRIu64 "bps, RX %" PRIu64 "bps",
             sml_bundle_label(strand->bundle), strand->number, (uint64_t)strand->tx_rate,
             (uint64_t)strand->rx_rate);
  if (strand->socket != nullptr) rs_socket_close(strand->socket);
  delete[] strand->pending;
  // The dead values replace the valid magic numbers before the memory is released, so that
  // sml_strand_ok can tell a destroyed strand from a live one.
  strand->magic1 = SML_STRAND_MAGIC1_DEAD;
  strand->magic2 = SML_STRAND_MAGIC2_DEAD;
  delete strand;
}

namespace {

// Makes an unlisted bundle with one hold, which belongs to the creator. Until
// SML_BUNDLE_CONSTRUCTING is cleared the control socket is still the caller's, so a failed
// creation can throw the bundle away without closing it. Returns null when the mutex cannot be
// made.
sml_bundle_t *bundle_new(rs_sml_t *sml, uint32_t type, uint16_t id, uint32_t node,
                         rs_socket_t *socket) {
  if (type != SML_BUNDLE_CLIENT && type != SML_BUNDLE_SERVER) RS_FAIL("Invalid bundle type");
  if (id == 0) RS_FAIL("Invalid bundle ID");
  sml_bundle_t *b = new sml_bundle_t();
  if (!rs_mutex_init(&b->mutex, "SML Bundle Mutex", 0)) {
    delete b;
    return nullptr;
  }
  b->magic1 = SML_BUNDLE_MAGIC1;
  b->magic2 = SML_BUNDLE_MAGIC2;
  b->sml = sml;
  b->hold = 1;
  b->flags = SML_BUNDLE_CONSTRUCTING;
  b->type = type;
  link_init(&b->link);
  b->bundle_id = id;
  b->remote_node = node;
  b->control = socket;
  b->out_queue = new std::vector<uint8_t>();
  b->strands = new std::vector<sml_data_strand_t *>();
  b->version = SML_VERSION;
  char label[128];
  snprintf(label, sizeof label, "%s bundle %s Node 0x%08x Bundle ID 0x%04x",
           type == SML_BUNDLE_CLIENT ? "Client" : "Server",
           type == SML_BUNDLE_CLIENT ? "to" : "from", node, id);
  b->label = mem_strdup(label);
  b->random = rs_random_create((uint64_t)(uintptr_t)b);
  // Without the pair a reader still sees a late strand at its next wait.
  es_free(rs_socket_pair(&b->join_wake[0], &b->join_wake[1]));
  return b;
}

// The bundle has left the list (or never joined it); nobody else sees it.
void bundle_final_destroy(rs_sml_t *sml, sml_bundle_t *b) {
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "Final destroy %s", b->label);
  // A bundle still under construction leaves the control socket open: rs_sml_create_client and
  // rs_sml_create_accepted return false in that case and the caller keeps its socket.
  if (b->control != nullptr && (b->flags & SML_BUNDLE_CONSTRUCTING) == 0)
    rs_socket_close(b->control);
  b->control = nullptr;
  delete b->out_queue;
  for (rs_socket_t *&w : b->join_wake) {
    if (w != nullptr) rs_socket_close(w);
    w = nullptr;
  }
  // Detached while the strands still exist; they are destroyed next, and the label is freed only
  // after that because sml_strand_destroy prints it.
  sml_link_detach_bundle(sml, b);
  for (sml_data_strand_t *s : *b->strands) sml_strand_destroy(s);
  delete b->strands;
  mem_free(b->label);
  rs_random_destroy(b->random);
  if (b->write_poll != nullptr) rs_socket_poll_destroy(b->write_poll);
  rs_mutex_finalise(&b->mutex);
  b->magic1 = SML_BUNDLE_MAGIC1_DEAD;
  b->magic2 = SML_BUNDLE_MAGIC2_DEAD;
  delete b;
}

// Runs with the bundle locked and acts once, since a non-zero write_shutdown returns at once. It
// just marks the open strands and wakes the writer thread; strands already past
// SML_STRAND_WRITE_OPEN keep their state.
void start_write_shutdown(rs_sml_t *sml, sml_bundle_t *b) {
  if (b->write_shutdown != 0) return;
  b->write_shutdown = 1;
  for (sml_data_strand_t *s : *b->strands)
    if (s->write_shutdown == SML_STRAND_WRITE_OPEN) s->write_shutdown = SML_STRAND_WRITE_REQUESTED;
  sml_poke_writer_thread(sml->threads, false);
}

// Final removal: when the bundle is still listed and held once, unlist it.
bool unlist_if_last(rs_sml_t *sml, sml_bundle_t *b, bool *gone) {
  // List mutex first, then bundle mutex: the same order as in sml_bundle_find_lock,
  // sml_bundle_walk and wait_for. Taking them the other way round could deadlock against those.
  rs_mutex_lock(&sml->list_mutex);
  if (!in_list(sml, b)) {
    rs_mutex_unlock(&sml->list_mutex);
    *gone = true;
    return false;
  }
  rs_mutex_lock(&b->mutex);
  // One remaining hold is the destroyer's own. Unlinking under both locks means another thread
  // either locked the bundle before this point or no longer finds it in the list.
  bool last = b->hold == 1;
  if (last) link_remove(&b->link);
  rs_mutex_unlock(&b->mutex);
  rs_mutex_unlock(&sml->list_mutex);
  *gone = false;
  return last;
}

// Drops the caller's hold and waits until the threads have let go, then
// destroys the bundle. Entered with the bundle locked; leaves it unlocked.
void bundle_destroy_wait(rs_sml_t *sml, sml_bundle_t *b) {
  // The extra hold makes sml_bundle_destroy do its work, as it returns early at a count of 1. With
  // just the caller's hold the count goes 1, 2, 1 and the shutdown is requested; with one more
  // hold it goes 2, 3, 2 and the loop below waits for that holder to let go.
  b->hold++;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "bundle_destroy_wait calling sml_bundle_destroy");
  sml_bundle_destroy(sml, b);
  sml_bundle_unlock(b);
  uint64_t start = now_ms();
  bool killed = false;
  for (;;) {
    bool gone = false;
    // True means this thread has unlisted the bundle and must free it. When it was already gone,
    // another thread has done so and b must not be touched again.
    if (unlist_if_last(sml, b, &gone)) break;
    if (gone) {
      rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "bundle_destroy_wait bundle already destroyed");
      return;
    }
    // Past the limit the bundle is marked dead once, and the loop then keeps waiting for the other
    // holds to go. The lookup by sml_bundle_find_lock is needed because no lock is held here and
    // the bundle may have left the list meanwhile.
    if (!killed && now_ms() - start > kDestroyWaitMs) {
      if (sml_bundle_find_lock(sml, b)) {
        sml_bundle_set_dead(sml, b);
        sml_bundle_unlock(b);
      }
      killed = true;
    }
    ms_pause_us(200);
  }
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "bundle_destroy_wait calling the last sml_bundle_destroy");
  bundle_final_destroy(sml, b);
}

// From here on other threads can find the bundle, so its fields may then be touched only under its
// lock.
void insert_bundle(rs_sml_t *sml, sml_bundle_t *b) {
  rs_mutex_lock(&sml->list_mutex);
  link_insert_before(&sml->bundles, &b->link);
  rs_mutex_unlock(&sml->list_mutex);
}

// Waits under the list mutex until done(b) (read under the bundle lock)
// or a failure; false on failure or time-out.
template <typename Done, typename Failed>
bool wait_for(rs_sml_t *sml, sml_bundle_t *b, uint64_t limit_ms, Done done, Failed failed,
              bool *gone) {
  uint64_t start = now_ms();
  *gone = false;
  rs_mutex_lock(&sml->list_mutex);
  bool ok = false;
  for (;;) {
    // Checked afresh on each round, because the list mutex is given up during the timed wait and
    // the bundle may be unlisted and freed in that time. *gone tells the caller not to use b any
    // more.
    if (!in_list(sml, b)) {
      *gone = true;
      break;
    }
    rs_mutex_lock(&b->mutex);
    // Both are read under one hold of the bundle lock. done is tested first, so a bundle that is
    // both done and failed counts as a success.
    bool d = done(b), f = failed(b);
    rs_mutex_unlock(&b->mutex);
    if (d) {
      ok = true;
      break;
    }
    if (f) break;
    uint64_t spent = now_ms() - start;
    // Leaving here also keeps the subtraction below from wrapping round, as both values are
    // unsigned. With a limit of 5000 and 1200 ms spent, the next wait is at most 3800 ms.
    if (spent >= limit_ms) break;
    condition_timed_wait(&sml->condition, limit_ms - spent);
  }
  rs_mutex_unlock(&sml->list_mutex);
  return ok;
}

// Returns 0 both for a missing address and for a failed lookup, so callers treat 0 as "no port".
uint32_t socket_port(rs_socket_t *socket, bool local) {
  uint16_t port = 0;
  rs_socket_addr_t *a = local ? rs_socket_local_addr(socket) : rs_socket_remote_addr(socket);
  if (a == nullptr) return 0;
  error_stack_t *e = rs_socket_addr_get_port(a, &port);
  if (e != nullptr) {
    es_free(e);
    return 0;
  }
  return port;
}

// The order matters to callers: bundle is known to be non-null only once this has returned true,
// and they write *bundle = nullptr after that.
bool check_socket(rs_socket_t *socket, sml_bundle_t **bundle) {
  if (socket == nullptr) {
    RS_FAIL("Socket is NULL.");
    return false;
  }
  if (bundle == nullptr) {
    RS_FAIL("SML return parameter is NULL.");
    return false;
  }
  if ((socket->flags & RS_SOCKET_NONBLOCK) == 0) {
    RS_FAIL("Socket is not non-blocking.");
    return false;
  }
  return true;
}

// One data strand of a client bundle: connect, HELLO, ECHO_REQ, ECHO_RSP
// on the control strand, GO. Null on failure (logged).
sml_data_strand_t *connect_strand(rs_sml_t *sml, sml_bundle_t *b, const char *host,
                                  uint16_t port, const hash_table_t *options, uint16_t number) {
  rs_socket_t *socket = nullptr;
  uint32_t flags = RS_SOCKET_NODELAY | RS_SOCKET_KEEPALIVE | RS_SOCKET_NONBLOCK |
                   RS_SOCKET_SNDBUF | RS_SOCKET_RCVBUF;
  error_stack_t *e = rs_socket_client(host, port, 0, flags, options, &socket);
  if (e != nullptr) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Cannot create data strand #%d to %s, port %u, %s",
               number, host, port, es_text(e, 3));
    es_free(e);
    return nullptr;
  }
  uint32_t cookie = 0;
  uint16_t rate = 0;
  // The steps must run in this order. The cookie arrives on the new data socket and is sent back
  // on the control socket, which ties the two connections together for the peer; the GO then comes
  // on the data socket. The first step to fail ends the chain, and the socket is closed here
  // because no strand owns it yet.
  if (!sml_send_hello(sml, socket, number, 0, b->bundle_id) ||
      !sml_wait_echo_req(sml, socket, &cookie) || !sml_send_echo_rsp(sml, b->control, cookie) ||
      !sml_wait_go(sml, socket, nullptr, nullptr, &rate, nullptr, nullptr)) {
    rs_socket_close(socket);
    return nullptr;
  }
  sml_data_strand_t *s = sml_strand_new(sml, socket, b, SML_PDS_JOINED);
  s->number = number;
  s->bundle_id = b->bundle_id;
  s->remote_node = b->remote_node;
  sml_strand_set_peer_rate(sml, s, rate);
  return s;
}

}  // namespace

std::vector<sml_strand_target_t> sml_plan_strands(const uint8_t *records, uint32_t length,
                                                  const char *control_host) {
  std::vector<sml_strand_target_t> plan;
  auto target = [](const char *host, uint32_t count) {
    sml_strand_target_t t;
    snprintf(t.host, sizeof t.host, "%s", host);
    t.count = count;
    return t;
  };
  uint32_t any_multiplier = 0, first = 0;
  bool found = false;
  // Integer division drops an incomplete record at the end, so records is never read past length.
  uint32_t n = length / SML_ADDRESS_RECORD_SIZE;
  for (uint32_t i = 0; i < n && !found; ++i) {
    char host[64];
    uint32_t m = 0;
    if (!sml_record_host(records + i * SML_ADDRESS_RECORD_SIZE, host, sizeof host, &m)) continue;
    if (strcmp(host, "::") == 0) any_multiplier = m;
    if (strcmp(host, control_host) == 0) {
      first = m;
      found = true;
    }
  }
  // A control host with no count of its own takes that of the "::" record seen on the way, and
  // failing that 1, so there is at least one strand to try.
  if (first == 0) first = any_multiplier != 0 ? any_multiplier : 1;
  plan.push_back(target(control_host, first));
  for (uint32_t i = 0; i < n; ++i) {
    char host[64];
    uint32_t m = 0;
    if (!sml_record_host(records + i * SML_ADDRESS_RECORD_SIZE, host, sizeof host, &m)) continue;
    // "::" stands for no particular host and the control host is already in the plan, so both are
    // left out here.
    if (strcmp(host, "::") == 0 || strcmp(host, control_host) == 0) continue;
    plan.push_back(target(host, m != 0 ? m : 1));
  }
  return plan;
}

// ---- list, walk, holds ---------------------------------------------------------------------------

bool sml_bundle_find_lock(rs_sml_t *sml, sml_bundle_t *bundle) {
  rs_mutex_lock(&sml->list_mutex);
  bool found = in_list(sml, bundle);
  if (found) rs_mutex_lock(&bundle->mutex);
  rs_mutex_unlock(&sml->list_mutex);
  return found;
}

void sml_bundle_unlock(sml_bundle_t *bundle) { rs_mutex_unlock(&bundle->mutex); }

// Calls fn for each bundle with both the list mutex and that bundle's mutex held, so fn must not
// take either again or call functions that do, such as sml_bundle_find_lock. The answer decides
// whether to go on, stop, or drop one hold on the current bundle and stop.
int sml_bundle_walk(rs_sml_t *sml, sml_walk_fn fn, void *argument) {
  rs_mutex_lock(&sml->list_mutex);
  for (link_t *l = sml->bundles.forward; l != &sml->bundles; l = l->forward) {
    sml_bundle_t *b = bundle_of(l);
    rs_mutex_lock(&b->mutex);
    int answer = fn(sml, b, argument);
    if (answer == SML_WALK_RELEASE) {
      rs_mutex_unlock(&sml->list_mutex);
      rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "sml_bundle_walk calling sml_bundle_destroy");
      // The hold is dropped while the bundle is still locked. A thread waiting in
      // bundle_destroy_wait needs that lock to look at the count, so it cannot free the bundle
      // before this function has let go.
      sml_bundle_destroy(sml, b);
      rs_mutex_unlock(&b->mutex);
      return answer;
    }
    rs_mutex_unlock(&b->mutex);
    if (answer == SML_WALK_STOP) {
      rs_mutex_unlock(&sml->list_mutex);
      return answer;
    }
    if (answer != SML_WALK_GO_ON) RS_FAIL("Invalid return from bundle_walk callback");
  }
  rs_mutex_unlock(&sml->list_mutex);
  return SML_WALK_GO_ON;
}

// Drops one hold and starts the closing; it frees nothing. The bundle must be locked. The first
// drop requests the shutdown, and later ones only lower the count: from 3 the first call leaves 2
// and sets the flags, the second leaves 1 and returns early.
void sml_bundle_destroy(rs_sml_t *sml, sml_bundle_t *b) {
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "sml_bundle_destroy: Destroying %s, bundle_hold: %d",
             b->label, (int)b->hold);
  // The last hold is never dropped here, since unlist_if_last looks for a count of exactly 1
  // before the bundle is unlisted and freed.
  if (b->hold <= 1) {
    b->hold = 1;
    return;
  }
  b->hold--;
  if (b->flags & (SML_BUNDLE_DESTROY_REQUESTED | SML_BUNDLE_READY_FOR_DESTROY)) return;
  // Comes before the choice below so that the control strand is given up both in an orderly close
  // and for a dead bundle.
  if (b->flags & SML_BUNDLE_CONTROL_RECORDED) {
    b->flags |= SML_BUNDLE_CONTROL_RELEASE;
    sml_poke_control_thread(sml->threads, false);
  }
  // A dead bundle, or one whose write_shutdown has reached 2, has no strands' ends left to wait
  // for and is marked ready at once. Otherwise the writer thread is asked to end the strands
  // first.
  if ((b->flags & SML_BUNDLE_DEAD) || b->write_shutdown == 2) {
    b->flags |= SML_BUNDLE_READY_FOR_DESTROY;
    sml_poke_writer_thread(sml->threads, false);
  } else {
    b->flags |= SML_BUNDLE_DESTROY_REQUESTED;
    start_write_shutdown(sml, b);
  }
}

// Marks the bundle and wakes both threads, with the bundle locked by the caller. Repeating it does
// nothing. No hold is dropped, so whoever holds the bundle must still release it.
void sml_bundle_set_dead(rs_sml_t *sml, sml_bundle_t *bundle) {
  if (bundle->flags & SML_BUNDLE_DEAD) return;
  bundle->flags |= SML_BUNDLE_DEAD;
  sml_poke_control_thread(sml->threads, false);
  sml_poke_writer_thread(sml->threads, false);
}

// Appends exactly SML_HEADER_SIZE bytes, so header must point to at least that many and the queue
// stays a whole number of headers as far as this function fills it.
void sml_bundle_queue_header(sml_bundle_t *bundle, const uint8_t *header) {
  bundle->out_queue->insert(bundle->out_queue->end(), header, header + SML_HEADER_SIZE);
}

// Finds the server bundle that an arriving data strand belongs to and returns it locked; the
// caller must unlock it. Null means no live bundle has this node and id, or the strand number is
// already taken there, which keeps numbers unique within a bundle.
sml_bundle_t *sml_bundle_find_accepted(rs_sml_t *sml, uint32_t node, uint16_t bundle_id,
                                       uint16_t number) {
  rs_mutex_lock(&sml->list_mutex);
  for (link_t *l = sml->bundles.forward; l != &sml->bundles; l = l->forward) {
    sml_bundle_t *b = bundle_of(l);
    rs_mutex_lock(&b->mutex);
    bool match = b->type == SML_BUNDLE_SERVER && b->remote_node == node &&
                 b->bundle_id == bundle_id && (b->flags & SML_BUNDLE_DEAD) == 0;
    if (match)
      for (sml_data_strand_t *s : *b->strands)
        if (s->number == number) match = false;
    if (match) {
      rs_mutex_unlock(&sml->list_mutex);
      return b;
    }
    rs_mutex_unlock(&b->mutex);
  }
  rs_mutex_unlock(&sml->list_mutex);
  return nullptr;
}

// ---- creation ------------------------------------------------------------------------------------

bool rs_sml_create_client(rs_sml_t *sml, rs_socket_t *socket, const hash_table_t *options,
                          sml_bundle_t **bundle) {
  if (g_instance == nullptr) {
    RS_FAIL("SML not initialised.");
    return false;
  }
  if (!check_socket(socket, bundle)) return false;
  *bundle = nullptr;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_ENTRY, "rs_sml_create_client()");
  if (rs_socket_remote_addr(socket) == nullptr) {
    RS_FAIL("Remote socket address is NULL");
    return false;
  }
  // The local port of the control connection doubles as the bundle id. It goes out in the HELLO of
  // the control strand and of every data strand, and the server looks the bundle up by it together
  // with the node.
  uint32_t id = socket_port(socket, true);
  if (id == 0) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "create_client: rs_socket_addr_get_port failed");
    return false;
  }
  char control_host[64];
  sml_host_text(rs_socket_remote_addr(socket), control_host, sizeof control_host);
  if (strcmp(control_host, "?") == 0) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "create_client: rs_socket_addr_get_host failed");
    return false;
  }
  uint32_t node = 0;
  uint16_t port = 0, version = 0;
  std::vector<uint8_t> records;
  if (!sml_send_hello(sml, socket, 0, 0, (uint16_t)id) ||
      !sml_wait_go(sml, socket, &node, &port, nullptr, &version, &records))
    return false;
  // A GO that carries port 0 means that the data strands go to the default port.
  if (port == 0) port = SML_DEFAULT_PORT;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "create_client: SML target server port %u", port);
  sml_bundle_t *b = bundle_new(sml, SML_BUNDLE_CLIENT, (uint16_t)id, node, socket);
  if (b == nullptr) return false;
  // Not listed yet, so nobody else can find it: built without its lock,
  // which keeps the link locks out of the bundle lock's way.
  b->version = version;
  uint16_t number = 1;
  for (const sml_strand_target_t &t : sml_plan_strands(records.data(), (uint32_t)records.size(),
                                                       control_host)) {
    for (uint32_t k = 0; k < t.count; ++k) {
      sml_data_strand_t *s = connect_strand(sml, b, t.host, port, options, number);
      // No number has been used up yet, so the next host tries the same one. If strand 2 to the
      // first host fails, the first strand to the second host is number 2.
      if (s == nullptr) break;  // on to the next host
      // The number counts as used from here, because the peer has already accepted the strand
      // under it. If the link step fails, the next strand gets a new number.
      uint16_t used = number++;
      error_stack_t *e = sml_link_ensure(sml, s);
      if (e != nullptr) {
        rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "Cannot connect data strand #%u (%s) to a link",
                   used, t.host);
        es_free(e);
        sml_strand_destroy(s);
        break;
      }
      // The strand now belongs to the bundle, and the readable and writable counts go up with each
      // one added.
      b->strands->push_back(s);
      b->readable++;
      b->writable++;
    }
  }
  // Some strands may fail, but a bundle needs at least one. It was never listed, so it can be
  // destroyed directly, without waiting for holds.
  if (b->strands->empty()) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "create_client: no data strands, failed");
    bundle_final_destroy(sml, b);
    return false;
  }
  insert_bundle(sml, b);
  bool ok = sml_link_attach_bundle(sml, b);
  sml_poke_control_thread(sml->threads, true);
  bool gone = false;
  if (ok)
    ok = wait_for(
        sml, b, SML_CREATE_WAIT_MS,
        [](sml_bundle_t *x) { return (x->flags & SML_BUNDLE_CONTROL_RECORDED) != 0; },
        [](sml_bundle_t *x) {
          return ms_terminating() ||
                 (x->flags & (SML_BUNDLE_DEAD | SML_BUNDLE_DESTROY_REQUESTED |
                              SML_BUNDLE_READY_FOR_DESTROY | SML_BUNDLE_CONTROL_RELEASE)) != 0;
        },
        &gone);
  // When the bundle is still listed it is taken down through the normal waiting path. It is still
  // marked as under construction, so the control socket stays open for the caller.
  if (!ok) {
    if (!gone && sml_bundle_find_lock(sml, b)) bundle_destroy_wait(sml, b);
    return false;
  }
  if (!sml_bundle_find_lock(sml, b)) return false;
  // From here the bundle owns the control socket, and the final destroy will close it.
  b->flags &= (uint16_t)~SML_BUNDLE_CONSTRUCTING;
  sml_bundle_unlock(b);
  sml_poke_writer_thread(sml->threads, true);
  *bundle = b;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "rs_sml_create_client(): success");
  return true;
}

bool rs_sml_create_accepted(rs_sml_t *sml, rs_socket_t *socket, sml_bundle_t **bundle) {
  rs_sml_check(sml);
  if (!check_socket(socket, bundle)) return false;
  *bundle = nullptr;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_ENTRY, "rs_sml_create_accepted()");
  uint16_t id = 0, version = 0, number = 0, rate = 0;
  uint32_t node = 0;
  if (!sml_wait_hello(sml, socket, &id, &node, &version, &number, &rate)) return false;
  // The control strand is number 0 and data strands count from 1; a bundle id of 0 is not valid
  // either. The peer is told of the protocol error before the call fails.
  if (number != 0 || id == 0) {
    char host[64];
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "GO from %s: Invalid strand ID %u",
               sml_host_text(rs_socket_remote_addr(socket), host, sizeof host), number);
    sml_send_error(sml, socket, SML_OP_HELLO, 0, SML_ERROR_PROTOCOL, 0);
    return false;
  }
  sml_bundle_t *b = bundle_new(sml, SML_BUNDLE_SERVER, id, node, socket);
  if (b == nullptr) return false;
  b->version = version;
  // Listed before GO is sent: the client opens its data strands as soon as GO arrives, and they
  // are matched to the bundle through the list.
  insert_bundle(sml, b);
  sml_poke_control_thread(sml->threads, true);
  bool gone = false;
  // If GO cannot be sent, the wait is skipped and gone stays false, so the failure path below
  // still finds the bundle and destroys it.
  bool ok = sml_send_go(sml, socket, version, 0, true) &&
            wait_for(
                sml, b, SML_CREATE_WAIT_MS, [](sml_bundle_t *x) { return x->readable != 0; },
                [](sml_bundle_t *x) { return (x->flags & SML_BUNDLE_DEAD) != 0; }, &gone);
  if (gone) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE, "sml_create_accepted: bundle failed underneath");
    return false;
  }
  if (!ok) {
    rs_sml_log(sml, LOG_LEVEL_ERROR, SML_LOG_FAILURE,
               "sml_create_accepted: no data strand arrived within %u seconds.",
               SML_CREATE_WAIT_MS / 1000);
    if (sml_bundle_find_lock(sml, b)) {
      // Marked dead first, so that the destroy does not begin an orderly write shutdown for a
      // bundle that never came into use.
      sml_bundle_set_dead(sml, b);
      bundle_destroy_wait(sml, b);
    }
    return false;
  }
  if (!sml_bundle_find_lock(sml, b)) return false;
  b->flags &= (uint16_t)~SML_BUNDLE_CONSTRUCTING;
  sml_bundle_unlock(b);
  sml_poke_writer_thread(sml->threads, true);
  *bundle = b;
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "rs_sml_create_accepted(): success");
  return true;
}

// ---- entry points on bundles ---------------------------------------------------------------------

void rs_sml_bundle_destroy(rs_sml_t *sml, sml_bundle_t *bundle) {
  if (!sml_bundle_find_lock(sml, bundle)) return;
  bundle_destroy_wait(sml, bundle);
}

// Does not free the bundle or drop a hold: rs_sml_bundle_destroy must still be called, and then
// finds it dead and skips the orderly shutdown.
void rs_sml_bundle_kill(rs_sml_t *sml, sml_bundle_t *bundle) {
  if (!sml_bundle_find_lock(sml, bundle)) return;
  rs_sml_log(sml, LOG_LEVEL_INFORMATION, SML_LOG_LIFE, "rs_sml_bundle_kill(%s)", bundle->label);
  sml_bundle_set_dead(sml, bundle);
  sml_bundle_unlock(bundle);
}

// Null when the bundle is no longer listed.
rs_socket_addr_t *rs_sml_get_local_socket_addr(rs_sml_t *sml, sml_bundle_t *bundle) {
  if (!sml_bundle_find_lock(sml, bundle)) return nullptr;
  rs_sml_log(sml, LOG_LEVEL_DEBUG_1, SML_LOG_ENTRY, "rs_sml_get_local_socket_addr(%s)", bundle->label);
  rs_socket_addr_t *a = rs_socket_local_addr(bundle->control);
  sml_bundle_unlock(bundle);
  return a;
}

rs_socket_addr_t *rs_sml_get_remote_socket_addr(rs_sml_t *sml, sml_bundle_t *bundle) {
  if (!sml_bundle_find_lock(sml, bundle)) return nullptr;
  rs_socket_addr_t *a = rs_socket_remote_addr(bundle->control);
  sml_bundle_unlock(bundle);
  return a;
}

namespace {

// Small values are printed exactly and larger ones rounded by misc_format_size_approx: 10239 gives
// "10239", while 10240 is the first to take the approximate form.
std::string number_text(uint64_t v) {
  char buffer[MISC_FORMAT_SIZE + 8];
  if (v < 10240) {
    snprintf(buffer, sizeof buffer, "%" PRIu64, (uint64_t)v);
    return buffer;
  }
  return misc_format_size_approx(v, buffer);
}

int report_one(rs_sml_t *, sml_bundle_t *b, void *argument) {
  rope_t *text = (rope_t *)argument;
  rope_append_str(text, "\nMultiLink Report\n");
  rope_append_printf(text, "\n %s\n", b->label);
  // A dead bundle gets its label and this one line; its counters and strands are left out.
  if (b->flags & SML_BUNDLE_DEAD) {
    rope_append_str(text, "  Dead\n");
    return SML_WALK_GO_ON;
  }
  // Totals over all strands, in pairs: even places are received and odd places sent, for rate,
  // payload and packets in turn.
  uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  for (sml_data_strand_t *s : *b->strands) {
    t[0] += s->rx_rate;
    t[1] += s->tx_rate;
    t[2] += s->rx_payload;
    t[3] += s->tx_payload;
    t[4] += s->rx_packets;
    t[5] += s->tx_packets;
  }
  // label is used as the format string, so each one must hold exactly two %s, received first and
  // then sent.
  auto pair = [&](const char *label, uint64_t rx, uint64_t tx) {
    rope_append_printf(text, label, number_text(rx).c_str(), number_text(tx).c_str());
  };
  pair("  Average bps   %s rx %s tx\n", t[0], t[1]);
  pair("  Payload bytes %s rx %s tx\n", t[2], t[3]);
  pair("  Messages      %s rx %s tx\n\n", t[4], t[5]);
  for (sml_data_strand_t *s : *b->strands) {
    // Two buffers, because both host texts are arguments of the same call and a shared one would
    // show the same address twice.
    char local[64], remote[64];
    rope_append_printf(text, "  Data strand #%u %s -> %s\n", s->number,
                       sml_host_text(rs_socket_local_addr(s->socket), local, sizeof local),
                       sml_host_text(rs_socket_remote_addr(s->socket), remote, sizeof remote));
    pair("   Average bps   %s rx %s tx\n", s->rx_rate, s->tx_rate);
    pair("   Payload bytes %s rx %s tx\n", s->rx_payload, s->tx_payload);
    pair("   Messages      %s rx %s tx\n", s->rx_packets, s->tx_packets);
    pair("   Ratelimit bps %s rx %s tx\n", s->local_rx_limit, s->tx_limit);
    rope_append_printf(text, "   Slow-link penalty %u\n", s->penalty);
  }
  return SML_WALK_GO_ON;
}

}  // namespace

// The list mutex is held for the whole report, so bundles cannot come or go while it is being
// written.
void rs_sml_report(rs_sml_t *sml, rope_t *text) { sml_bundle_walk(sml, report_one, text); }

void rs_sml_destroy(rs_sml_t *sml) {
  rs_sml_check(sml);
  rs_sml_log(sml, LOG_LEVEL_DEBUG, SML_LOG_LIFE, "rs_sml_destroy");
  // The threads stop before anything else is torn down, since they work on the bundles and the
  // links freed below.
  sml_threads_stop(sml->threads);
  sml->threads = nullptr;
  for (;;) {
    rs_mutex_lock(&sml->list_mutex);
    // Unlisting by hand replaces the wait for holds: with the threads stopped, each bundle is
    // destroyed whatever its count. The mutex covers just the pop, and bundle_final_destroy runs
    // without it.
    link_t *l = link_pop_front(&sml->bundles);
    rs_mutex_unlock(&sml->list_mutex);
    if (l == nullptr) break;
    link_init(l);
    bundle_final_destroy(sml, bundle_of(l));
  }
  if (!link_is_empty(&sml->bundles)) RS_FAIL("Bundles remain");
  sml_config_clear(sml->link_config, sml->interfaces);
  delete sml->link_config;
  delete sml->interfaces;
  delete[] sml->records;
  rs_mutex_finalise(&sml->random_mutex);
  rs_random_destroy(sml->random);
  condition_finalise(&sml->condition);
  rs_mutex_finalise(&sml->list_mutex);
  // The links go after the bundles, because bundle_final_destroy detaches each bundle from them.
  rs_sml_links_destroy(sml->links);
  // The log goes late, as destroying bundles and strands still writes to it. A log that is its own
  // parent is a root and is destroyed as such; otherwise only the child is released.
  if (sml->log != nullptr) {
    if (log_parent(sml->log) == sml->log)
      log_destroy(sml->log);
    else
      log_child_destroy(sml->log);
  }
  g_instance = nullptr;
  sml->magic1 = RS_SML_MAGIC1_DEAD;
  sml->magic2 = RS_SML_MAGIC2_DEAD;
  delete sml;
}
