// libFuzzer target: the SML readers on arbitrary bytes. The first byte
// chooses the reader: a 28-byte header decode, the GO address records and
// the client's strand plan, the syntax of the link and interface texts
// (split at the first newline), or the HELLO, GO and ECHO_REQ handshakes read from a
// socket pair whose other end wrote the rest and closed. Their random-input
// twins are rs_sml_protocol_test.cc's TruncatedOrRandomHandshakesFailCleanly
// and the grammar tables, and rs_sml_bundle_test.cc's HostileDataKillsOnlyItsBundle.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_sml_control.h"
#include "lib_quillon_c/net/rs_socket.h"

namespace {

// An instance record never registered: the handshakes read only its node
// id, port and records.
rs_sml_t *instance() {
  static rs_sml_t sml = [] {
    rs_thread_package_init();
    rs_sml_t s;
    memset((void *)&s, 0, sizeof s);
    s.node_id = 0x01020304;
    s.port = 4321;
    return s;
  }();
  return &sml;
}

void handshake(uint8_t which, const uint8_t *data, size_t size) {
  rs_socket_t *a = nullptr, *b = nullptr;
  error_stack_t *e = rs_socket_pair(&a, &b);
  if (e != nullptr) {
    es_free(e);
    return;
  }
  // What fits the pair's buffer at once; the rest is what a closed peer
  // never sent.
  if (size > 0) (void)rs_socket_write(a, data, (int64_t)size);
  rs_socket_shutdown(a, RS_SOCKET_SHUT_WRITE);
  rs_sml_t *sml = instance();
  uint16_t id = 0, version = 0, number = 0, rate = 0, port = 0;
  uint32_t node = 0, cookie = 0;
  std::vector<uint8_t> records;
  switch (which % 3) {
    case 0: (void)sml_wait_hello(sml, b, &id, &node, &version, &number, &rate); break;
    case 1: (void)sml_wait_go(sml, b, &node, &port, &rate, &version, &records); break;
    default: (void)sml_wait_echo_req(sml, b, &cookie); break;
  }
  if (records.size() > 1024) __builtin_trap();
  rs_socket_close(a);
  rs_socket_close(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint8_t which = data[0];
  ++data;
  --size;
  switch (which % 4) {
    case 0: {
      sml_header_t h;
      if (size < sizeof h) return 0;
      memcpy(&h, data, sizeof h);
      (void)sml_header_decode(&h);
      (void)sml_opcode_name(h.opcode);
      (void)sml_error_name(h.sub);
      break;
    }
    case 1: {
      char host[64];
      uint32_t multiplier = 0;
      for (size_t at = 0; at + 32 <= size; at += 32) (void)sml_record_host(data + at, host, sizeof host, &multiplier);
      std::vector<sml_strand_target_t> plan = sml_plan_strands(data, (uint32_t)size, "127.0.0.2");
      (void)plan;
      break;
    }
    case 2: {
      std::string text(reinterpret_cast<const char *>(data), size);
      std::string links = text.substr(0, text.find('\n'));
      std::string interfaces = text.find('\n') == std::string::npos ? "" : text.substr(text.find('\n') + 1);
      // The texts are C strings in the configuration.
      links = links.c_str();
      interfaces = interfaces.c_str();
      // Syntax only: resolving random host names would ask the resolver.
      es_free(rs_sml_parse_config(nullptr, nullptr, links.c_str(), interfaces.c_str()));
      break;
    }
    default:
      handshake(which / 4, data, size);
      break;
  }
  return 0;
}
