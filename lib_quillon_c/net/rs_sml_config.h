// rs_sml_config: the SML link configuration and interface texts, their
// address lookups, and the 32-byte address records the server sends in GO.
//
// Link text: items separated by ","; an item is "*" or an address, then
// optionally "/" and a mask width, then any number of "/R<bps>" (receive
// limit) or "/T<bps>" (transmit limit). Interface text: items "*" or an
// address, then any number of "/M<n>" (link multiplier, below 256).
//
// Callers may rely on: parse errors are code 50003 with the reason as text;
// on an error both lists are empty; with no lists only the syntax is checked
// (addresses are not resolved). Lookups read lists written once at
// configuration and may run from any thread after it.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/net/rs_sml.h"

struct error_stack_t;
struct log_t;
struct rs_socket_addr_t;

enum : uint32_t {
  SML_RECORD_MAGIC1 = 0xC536D98Du,
  SML_RECORD_MAGIC2 = 0xAA44D4C2u,
  SML_MASK_ALL = 255,  // no mask width given: the whole address
};

error_stack_t *rs_sml_configure(rs_sml_t *sml, log_t *parent, const char *link_text,
                                const char *interface_text);
error_stack_t *rs_sml_parse_config(std::vector<sml_link_config_t> *links,
                                   std::vector<sml_interface_t> *interfaces,
                                   const char *link_text, const char *interface_text);
void sml_config_clear(std::vector<sml_link_config_t> *links,
                      std::vector<sml_interface_t> *interfaces);

const sml_link_config_t *rs_sml_lookup_config(rs_sml_t *sml, rs_socket_addr_t *local);
const sml_interface_t *rs_sml_lookup_interface(rs_sml_t *sml, rs_socket_addr_t *local);

// Address records, one per interface: magic, 16-byte address (IPv4 mapped,
// zero for "*"), multiplier, 7 zero bytes, magic. Magics in host order.
std::vector<uint8_t> sml_build_records(const std::vector<sml_interface_t> &interfaces);
// The numeric host text of a record's address ("::" for all zero); false
// when a magic is wrong. The magics must be in host order.
bool sml_record_host(const uint8_t *record, char *host, uint32_t size, uint32_t *multiplier);
