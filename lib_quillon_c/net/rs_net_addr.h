// rs_net_addr: one resolved IPv4 or IPv6 host address (no port), its text
// forms, the local host's name, and network address filters.
//
// A filter is "*" (every address) or a comma-separated list of patterns;
// patterns of the other family are ignored, so one list can hold both kinds.
// IPv4 pattern: four decimal fields up to 255 or "*" (the tested address's
// field), optionally "/width" (0..32). IPv6 pattern: eight hexadecimal
// fields up to 0xFFFF or "*", "::" for missing zero groups, optionally
// "/width" (0..128). Without a width the whole address is compared.
//
// Filter errors: 50008 for an empty item or an unsupported family, 50002 for
// IPv6 shorthand faults, -1 for field and syntax errors. Resolver errors
// carry errno or the resolver's code; conversions to text fail with 50011.
// Misuse is an assertion. No shared state; one object per thread at a time.
#pragma once

#include <cstdint>

struct error_stack_t;
struct rope_t;

enum : uint32_t {
  RS_NET_ADDR_MAGIC1 = 0x9A9BB875u,
  RS_NET_ADDR_MAGIC1_DEAD = 0x6564478Au,
  RS_NET_ADDR_MAGIC2 = 0x9210C0FDu,
  RS_NET_ADDR_MAGIC2_DEAD = 0x6DEF3F02u,
};

enum {
  RS_NET_ADDR_SIZE = 128,          // room for any system socket address
  RS_NET_ADDR_FIELDS_MAX = 8,      // IPv6: 8 fields of 16 bits; IPv4: 4 of 8
  RS_NET_ADDR_HOST_NAME_SIZE = 1025,
};

// Kinds of rs_net_addr_to_text.
enum { RS_NET_ADDR_TEXT_NUMERIC = 0, RS_NET_ADDR_TEXT_NAME = 1 };

struct rs_net_addr_t {
  uint32_t magic1;
  int32_t family;                                // AF_INET or AF_INET6; 0 after destruction
  alignas(8) uint8_t address[RS_NET_ADDR_SIZE];  // the system socket address
  uint32_t length;                               // bytes used in address
  uint32_t magic2;
};

void rs_net_addr_check(const rs_net_addr_t *address);

// Resolves host for family (0: any); canonical false takes numeric texts
// only, true also looks names up. The first result is kept.
error_stack_t *rs_net_addr_resolve(const char *host, int family, bool canonical,
                                   rs_net_addr_t **address);
void rs_net_addr_free(rs_net_addr_t *address);  // null is ignored

int rs_net_addr_family(const rs_net_addr_t *address);
bool rs_net_addr_equal(const rs_net_addr_t *a, const rs_net_addr_t *b);
// Numeric text (RS_NET_ADDR_TEXT_NUMERIC) or host name by reverse lookup
// (RS_NET_ADDR_TEXT_NAME), written into text.
error_stack_t *rs_net_addr_to_text(const rs_net_addr_t *address, int kind, rope_t *text);

// Tests the address against a filter. On an error *matched keeps what the
// patterns before the failing one gave.
error_stack_t *rs_net_addr_match(const rs_net_addr_t *address, const char *filter, bool *matched);
// The address fields (4 for IPv4, 8 for IPv6) into fields; returns the count.
uint32_t rs_net_addr_fields(const rs_net_addr_t *address, uint64_t *fields);
// True when the fields agree in their leading width bits.
bool rs_net_addr_mask_compare(int family, const uint64_t *address_fields,
                              const uint64_t *pattern_fields, uint32_t width);
// Expands the first "::" of one IPv6 pattern into the missing zero groups
// ("::1" is "0:0:0:0:0:0:0:1", "::" eight zeros); groups missing without a
// "::" are the error 50002. Any text gives a result or an error.
error_stack_t *rs_net_addr_expand_ipv6(rope_t *pattern);

// The system's host name into a buffer of RS_NET_ADDR_HOST_NAME_SIZE bytes.
void rs_net_addr_host_name(char *buffer);
// The local host's canonical name; when it does not resolve, the plain host
// name with the resolve error.
error_stack_t *rs_net_addr_local_name(rope_t *name);
error_stack_t *rs_net_addr_local(int family, rs_net_addr_t **address);
// True, with the numeric text and family, when text is a numeric address.
bool rs_net_addr_numeric_text(const char *text, rope_t *numeric, int *family);
