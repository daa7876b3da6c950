// rs_sml: SML bundles. One byte stream carried over a bundle of TCP
// connections between two hosts: the control strand (the connection the
// caller already holds) and numbered data strands, opened in parallel,
// possibly to several addresses of the peer. The writer spreads its bytes
// over the data strands in numbered DATA packets; the reader puts them back
// in order.
//
// The process has at most one SML instance (rs_sml_new). Its two threads
// (rs_sml_threads) serve every bundle: the control thread owns the SML
// listeners, the provisional data strands and all control strands; the
// writer thread finishes writes that did not complete at once.
//
// Callers may rely on:
// - a bundle made by rs_sml_create_client/rs_sml_create_accepted owns the
//   socket it was given; on failure the caller keeps it;
// - every entry point on a bundle first finds it in the instance's list;
//   a bundle that has gone makes it do nothing (or fail);
// - lock order: link list, link, SML list, one bundle; no thread holds two
//   bundle locks;
// - peer input (headers, records, DATA) is checked; a bad packet kills that
//   strand or bundle, never the process.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/text/link.h"

struct error_stack_t;
struct hash_table_t;
struct log_t;
struct random_t;
struct rope_t;
struct rs_socket_t;
struct rs_socket_addr_t;
struct rs_timeout_queue_event_t;
struct sml_links_t;
struct sml_threads_t;

enum : uint32_t {
  RS_SML_MAGIC1 = 0x3D362905u,
  RS_SML_MAGIC2 = 0x1088131Cu,
  RS_SML_MAGIC1_DEAD = 0xC2C9D6FAu,
  RS_SML_MAGIC2_DEAD = 0xEF77ECE3u,
  SML_BUNDLE_MAGIC1 = 0x036CFB24u,
  SML_BUNDLE_MAGIC2 = 0x0482F7BDu,
  SML_BUNDLE_MAGIC1_DEAD = 0xFC9304DBu,
  SML_BUNDLE_MAGIC2_DEAD = 0xFB7D0842u,
  SML_STRAND_MAGIC1 = 0x184458D9u,
  SML_STRAND_MAGIC2 = 0x2F380D94u,
  SML_STRAND_MAGIC1_DEAD = 0xE7BBA726u,
  SML_STRAND_MAGIC2_DEAD = 0xD0C7F26Bu,
};

enum : uint16_t {
  SML_DEFAULT_PORT = 1063,
};

enum : uint32_t {
  SML_HEADER_SIZE = 28,
  SML_MAX_PAYLOAD = 65536,
  SML_ADDRESS_RECORD_SIZE = 32,
  SML_MAX_RECORD_BYTES = 1056,  // exclusive: at most 32 records
  SML_SYNC_TIMEOUT_MS = 5000,
  SML_PROVISIONAL_TIMEOUT_MS = 5000,
  SML_CREATE_WAIT_MS = 5000,
};

// Bundle flags.
enum : uint16_t {
  SML_BUNDLE_CONTROL_RECORDED = 0x001,
  SML_BUNDLE_WRITER_RECORDED = 0x002,
  SML_BUNDLE_DEAD = 0x004,
  SML_BUNDLE_DESTROY_REQUESTED = 0x010,
  SML_BUNDLE_READY_FOR_DESTROY = 0x020,
  SML_BUNDLE_WRITER_RELEASED = 0x040,
  SML_BUNDLE_CONTROL_RELEASE = 0x080,
  SML_BUNDLE_CONSTRUCTING = 0x100,
  SML_BUNDLE_CONTROL_END = 0x200,
};

enum : uint32_t { SML_BUNDLE_CLIENT = 0, SML_BUNDLE_SERVER = 1 };

// Log category bits.
enum : uint32_t {
  SML_LOG_CONTROL = 1,
  SML_LOG_LIFE = 2,
  SML_LOG_FAILURE = 4,
  SML_LOG_ENTRY = 8,
  SML_LOG_DATA = 16,
  SML_LOG_THREADS = 32,
  SML_LOG_LINKS = 64,
  SML_LOG_SMOOTHING = 128,
};

// Provisional states of a data strand.
enum : uint32_t {
  SML_PDS_WAIT_HELLO = 0,
  SML_PDS_ECHO_SENT = 1,
  SML_PDS_TIMED_OUT = 2,
  SML_PDS_JOINED = 3,
};

// Write-shutdown states of a data strand.
enum : uint32_t {
  SML_STRAND_WRITE_OPEN = 0,
  SML_STRAND_WRITE_REQUESTED = 1,
  SML_STRAND_WRITE_END_QUEUED = 2,
  SML_STRAND_WRITE_SHUT = 3,
};

// One entry of the link configuration text: an address (null for "*")
// with a mask width and the receive and transmit limits (bits per second,
// 0 for none).
struct sml_link_config_t {
  rs_socket_addr_t *address;
  uint32_t mask_bits;
  uint64_t rx_limit;
  uint64_t tx_limit;
};

// One entry of the interface text: an address (null for "*") and its link
// multiplier (0 for none given).
struct sml_interface_t {
  rs_socket_addr_t *address;
  uint32_t multiplier;
};

struct sml_bundle_t;

struct sml_data_strand_t {
  uint32_t magic1;
  struct rs_sml_t *sml;
  sml_bundle_t *bundle;  // null while provisional
  rs_socket_t *socket;
  link_t provisional_link;
  uint32_t provisional_state;
  rs_timeout_queue_event_t *timer;
  uint32_t cookie;
  uint32_t remote_node;
  uint16_t bundle_id;
  uint16_t number;
  uint8_t in_header[SML_HEADER_SIZE];
  uint32_t in_header_count;
  uint32_t in_remaining;  // payload bytes of the current DATA packet
  uint8_t in_last;        // the current packet carries the last-packet flag
  uint32_t in_sequence;   // sequence number of the current packet
  uint8_t read_end;
  uint8_t out_header[SML_HEADER_SIZE];
  uint32_t out_header_pending;
  uint8_t *pending;  // SML_MAX_PAYLOAD bytes once needed
  uint32_t pending_count;
  uint32_t pending_offset;
  uint32_t write_shutdown;
  // Rates (bits per second) and pacing.
  uint64_t local_tx_limit;
  uint64_t peer_rate;
  uint64_t tx_limit;
  uint64_t local_rx_limit;
  uint64_t window_start_us;
  uint64_t window_length_us;
  uint64_t window_bits;
  uint32_t max_chunk;
  uint64_t next_send_us;
  uint32_t penalty;
  // Statistics.
  uint64_t rx_bits_tick;
  uint64_t tx_bits_tick;
  uint64_t rx_rate;
  uint64_t tx_rate;
  uint64_t rx_payload;
  uint64_t tx_payload;
  uint64_t rx_packets;
  uint64_t tx_packets;
  uint64_t slug_bytes;
  uint64_t slug_wait_us;
  uint32_t magic2;
};

struct sml_bundle_t {
  uint32_t magic1;
  struct rs_sml_t *sml;
  uint32_t hold;
  uint16_t flags;
  uint32_t type;
  link_t link;
  uint16_t bundle_id;
  uint32_t remote_node;
  rs_socket_t *control;
  std::vector<uint8_t> *out_queue;  // whole 28-byte headers, first one partly written
  uint32_t out_offset;
  uint8_t in_header[SML_HEADER_SIZE];
  uint32_t in_header_count;
  std::vector<sml_data_strand_t *> *strands;
  int32_t readable;
  int32_t writable;
  uint16_t version;
  mutex_t mutex;
  uint32_t recv_sequence;
  uint32_t send_sequence;
  uint64_t bytes_written;
  uint32_t write_shutdown;  // 0 open, 1 shutting down, 2 all strands shut
  uint32_t end_sequence;
  char *label;
  random_t *random;
  struct rs_socket_poll_t *write_poll;  // the writer's strand choice, made on first need
  // A strand that joins wakes a reader waiting on the others: [0] is
  // written, [1] polled by rs_sml_read_poll. Null when no pair was made.
  rs_socket_t *join_wake[2];
  uint32_t magic2;
};

struct rs_sml_t {
  uint32_t magic1;
  uint16_t port;
  std::vector<sml_link_config_t> *link_config;  // null until configured
  std::vector<sml_interface_t> *interfaces;
  uint8_t *records;  // 32-byte address records, magics in host order
  uint32_t records_length;
  uint32_t node_id;
  random_t *random;
  mutex_t random_mutex;
  log_t *log;
  uint32_t log_level;
  uint32_t log_mask;
  link_t bundles;
  mutex_t list_mutex;
  condition_t condition;
  sml_links_t *links;
  sml_threads_t *threads;
  uint32_t magic2;
};

// Instance.
rs_sml_t *rs_sml_new(void);
void rs_sml_destroy(rs_sml_t *sml);
// port 0: the listener takes a port the system picks (the instance then
// reports that one).
void rs_sml_set_port(rs_sml_t *sml, uint16_t port);
uint16_t rs_sml_port(const rs_sml_t *sml);
void rs_sml_set_log_level(rs_sml_t *sml, uint32_t level, uint32_t mask);
void rs_sml_log(rs_sml_t *sml, uint32_t level, uint32_t mask, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void rs_sml_check(const rs_sml_t *sml);
// The process's instance, or null.
rs_sml_t *rs_sml_instance(void);

// Bundles. The socket must be non-blocking; on success the bundle owns it.
bool rs_sml_create_client(rs_sml_t *sml, rs_socket_t *socket, const hash_table_t *options,
                          sml_bundle_t **bundle);
bool rs_sml_create_accepted(rs_sml_t *sml, rs_socket_t *socket, sml_bundle_t **bundle);
void rs_sml_bundle_destroy(rs_sml_t *sml, sml_bundle_t *bundle);
void rs_sml_bundle_kill(rs_sml_t *sml, sml_bundle_t *bundle);
rs_socket_addr_t *rs_sml_get_local_socket_addr(rs_sml_t *sml, sml_bundle_t *bundle);
rs_socket_addr_t *rs_sml_get_remote_socket_addr(rs_sml_t *sml, sml_bundle_t *bundle);
void rs_sml_report(rs_sml_t *sml, rope_t *text);

// Internals shared by the SML modules.
bool sml_bundle_ok(const sml_bundle_t *bundle);
bool sml_strand_ok(const sml_data_strand_t *strand);
// Finds the bundle in the list and locks it; false when it has gone.
bool sml_bundle_find_lock(rs_sml_t *sml, sml_bundle_t *bundle);
void sml_bundle_unlock(sml_bundle_t *bundle);
// Walk callback answers.
enum { SML_WALK_GO_ON = 0, SML_WALK_RELEASE = 1, SML_WALK_STOP = 2 };
typedef int (*sml_walk_fn)(rs_sml_t *sml, sml_bundle_t *bundle, void *argument);
int sml_bundle_walk(rs_sml_t *sml, sml_walk_fn fn, void *argument);
// Drops one hold (bundle locked; unlocks it).
void sml_bundle_destroy(rs_sml_t *sml, sml_bundle_t *bundle);
// Sets the dead flag and wakes both threads (bundle locked).
void sml_bundle_set_dead(rs_sml_t *sml, sml_bundle_t *bundle);
// The accepted bundle of (node, bundle id) without a strand of that number,
// locked; null when none.
sml_bundle_t *sml_bundle_find_accepted(rs_sml_t *sml, uint32_t node, uint16_t bundle_id,
                                       uint16_t number);
sml_data_strand_t *sml_strand_new(rs_sml_t *sml, rs_socket_t *socket, sml_bundle_t *bundle,
                                  uint32_t state);
void sml_strand_destroy(sml_data_strand_t *strand);
const char *sml_bundle_label(const sml_bundle_t *bundle);  // "provisional" for none
// Appends a 28-byte header (already in network order) to the control queue
// (bundle locked).
void sml_bundle_queue_header(sml_bundle_t *bundle, const uint8_t *header);
// The byte stream (rs_sml_io): counts, -1 error, -2 nothing possible now.
int64_t rs_sml_write(rs_sml_t *sml, sml_bundle_t *bundle, const void *buffer, int64_t length);
int64_t rs_sml_read(rs_sml_t *sml, sml_bundle_t *bundle, void *buffer, int64_t size);
error_stack_t *rs_sml_read_poll(rs_sml_t *sml, sml_bundle_t *bundle, uint64_t timeout_us,
                                bool *ready);
// mode 0 receiving, 1 sending, 2 both.
bool rs_sml_shutdown(rs_sml_t *sml, sml_bundle_t *bundle, uint32_t mode);

// The numeric host text of a socket address ("?" when it has none).
const char *sml_host_text(rs_socket_addr_t *address, char *buffer, uint32_t size);
uint32_t sml_random_cookie(rs_sml_t *sml);

// Client strand plan: from the GO address records and the control strand's
// remote host, the hosts to connect to in order, each with its count.
struct sml_strand_target_t {
  char host[64];
  uint32_t count;
};
std::vector<sml_strand_target_t> sml_plan_strands(const uint8_t *records, uint32_t length,
                                                  const char *control_host);
