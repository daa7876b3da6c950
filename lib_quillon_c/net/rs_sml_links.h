// rs_sml_links: SML links (one per local address that data strands leave
// by), their receive and transmit limits shared out evenly among the
// strands that use them, the 16-bit rate encoding, per-strand pacing, rate
// smoothing and decay, and the slow-strand (slug) detection and penalties.
//
// The arithmetic is in pure functions (tested by table); the link objects
// and the walks over bundles use them. Callers may rely on: lock order link
// list, then one link, then the SML list and one bundle; the list mutex is
// released once a link's own mutex is held.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/net/rs_sml.h"

struct error_stack_t;
struct rs_socket_addr_t;

enum : uint32_t {
  SML_LINKS_MAGIC1 = 0x8E9DE66Fu,
  SML_LINKS_MAGIC2 = 0xAF517860u,
  SML_LINKS_MAGIC1_DEAD = 0x71621990u,
  SML_LINKS_MAGIC2_DEAD = 0x50AE879Fu,
  SML_LINK_MAGIC1 = 0x1C64AC26u,
  SML_LINK_MAGIC2 = 0x0AB47F50u,
  SML_LINK_MAGIC1_DEAD = 0xE39B53D9u,
  SML_LINK_MAGIC2_DEAD = 0xF54B80AFu,
};

enum : uint64_t {
  SML_UNLIMITED_BPS = 107374182400ull,  // a configured 0 on a matched link
  SML_DATA_HEADER_BITS = 224,
  SML_DECAY_MS = 3000,
  SML_SMOOTH_MS = 1000,
  SML_SLUG_MS = 1000,
};

struct sml_link_t {
  uint32_t magic1;
  mutex_t mutex;
  sml_link_t *next;
  rs_socket_addr_t *address;  // its own copy
  uint64_t tx_limit;
  uint64_t rx_limit;
  std::vector<sml_data_strand_t *> *strands;
  uint32_t magic2;
};

struct sml_links_t {
  uint32_t magic1;
  rs_sml_t *sml;
  mutex_t mutex;
  sml_link_t *first;
  uint32_t magic2;
};

// Arithmetic.
uint16_t sml_rate_encode(uint64_t value);
uint64_t sml_rate_decode(uint16_t code);
// Effective transmit limit from the local share and the peer's rate.
uint64_t sml_effective_limit(uint64_t local, uint64_t peer);
// Largest chunk (bytes) for an effective limit (0: none).
uint32_t sml_max_chunk(uint64_t limit);
// Pacing delay (µs) after window_bits sent in length_us, or 0 when the
// rate is within the limit.
uint64_t sml_pacing_delay(uint64_t window_bits, uint64_t length_us, uint64_t limit,
                          uint32_t chunk);
// SLUG on a strand: the penalty's next value.
uint32_t sml_penalty_raise(uint32_t penalty);
uint32_t sml_penalty_decay(uint32_t penalty);
uint64_t sml_smooth(uint64_t smoothed, uint64_t bits);
// Index of the slug among per-strand (bytes, waited µs), or -1.
int sml_choose_slug(const std::vector<uint64_t> &bytes, const std::vector<uint64_t> &waited);

// Strand rates (bundle locked or strand not yet shared).
void sml_strand_set_txlimit(rs_sml_t *sml, sml_data_strand_t *strand);
void sml_strand_set_peer_rate(rs_sml_t *sml, sml_data_strand_t *strand, uint16_t code);
// Pacing before a write and the bits of what went out.
void sml_strand_pace(rs_sml_t *sml, sml_data_strand_t *strand, uint64_t now_us);
void sml_strand_count_sent(sml_data_strand_t *strand, uint64_t bits);
void sml_strand_apply_penalty(sml_data_strand_t *strand, uint64_t now_us);
void sml_strand_slug(rs_sml_t *sml, sml_data_strand_t *strand, uint64_t now_us);

// Link objects.
sml_links_t *sml_links_new(rs_sml_t *sml);
void rs_sml_links_destroy(sml_links_t *links);
error_stack_t *sml_link_ensure(rs_sml_t *sml, sml_data_strand_t *strand);
error_stack_t *sml_link_attach_strand(rs_sml_t *sml, sml_data_strand_t *strand);
bool sml_link_attach_bundle(rs_sml_t *sml, sml_bundle_t *bundle);
void sml_link_detach_bundle(rs_sml_t *sml, sml_bundle_t *bundle);
void sml_link_detach_strand(rs_sml_t *sml, sml_data_strand_t *strand);

// The periodic timers of the control thread (walk every bundle).
void sml_rate_limit_decay(rs_sml_t *sml);
void sml_rate_smoothing(rs_sml_t *sml);
void sml_slug_detection(rs_sml_t *sml);
void sml_penalty_decay(rs_sml_t *sml);
