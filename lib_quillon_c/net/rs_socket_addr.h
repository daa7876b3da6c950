// rs_socket_addr: a socket address object over a resolved address list.
//
// A socket address owns the resolver's list (IPv4 and IPv6 stream entries)
// and points at one entry, the current one; the accessors describe that
// entry. Client sockets step through the list with rs_socket_addr_next to
// try each address of a host in turn. Only IPv4 and IPv6 entries are valid;
// any other family is an assertion.
//
// Resolver failures carry the resolver's code (or errno when the resolver
// set it) and its text; a port text that does not parse is 50003. Misuse is
// an assertion. One thread at a time; nothing is locked.
#pragma once

#include <cstdint>

struct addrinfo;
struct error_stack_t;
struct rope_t;
struct sockaddr;

enum : uint32_t {
  RS_SOCKET_ADDR_MAGIC1 = 0xB706E8F5u,
  RS_SOCKET_ADDR_MAGIC1_DEAD = 0x48F9170Au,
  RS_SOCKET_ADDR_MAGIC2 = 0xA2A0D12Fu,
  RS_SOCKET_ADDR_MAGIC2_DEAD = 0x5D5F2ED0u,
};

// Bits that compare the whole address of either family.
enum { RS_SOCKET_ADDR_ALL_BITS = 255 };

struct rs_socket_addr_t {
  uint32_t magic1;
  addrinfo *list;     // owned, from the resolver
  addrinfo *current;  // an entry of list
  uint32_t magic2;
};

void rs_socket_addr_check(const rs_socket_addr_t *address);

// Resolves host and port: numeric host first, then by name. Passive (for
// listening) starts at the first IPv6 entry, else at the first entry.
error_stack_t *rs_socket_addr_resolve(const char *host, uint32_t port, bool passive,
                                      rs_socket_addr_t **address);
// Passive resolve; host "*" (any case) stands for the any-address.
error_stack_t *rs_socket_addr_server(const char *host, uint32_t port, rs_socket_addr_t **address);
// Active resolve.
error_stack_t *rs_socket_addr_client(const char *host, uint32_t port, rs_socket_addr_t **address);
// From an address the system gave (accept, getsockname); an IPv4-mapped IPv6
// address becomes an IPv4 one.
error_stack_t *rs_socket_addr_create(const sockaddr *system_address, uint32_t length,
                                     rs_socket_addr_t **address);
void rs_socket_addr_destroy(rs_socket_addr_t *address);

// Moves to the next entry; false (staying put) at the end of the list.
bool rs_socket_addr_next(rs_socket_addr_t *address);

// The current entry.
int rs_socket_addr_family(const rs_socket_addr_t *address);
int rs_socket_addr_type(const rs_socket_addr_t *address);
int rs_socket_addr_protocol(const rs_socket_addr_t *address);
const sockaddr *rs_socket_addr_sockaddr(const rs_socket_addr_t *address);
uint32_t rs_socket_addr_length(const rs_socket_addr_t *address);
// Numeric host text, written into host.
error_stack_t *rs_socket_addr_get_host(const rs_socket_addr_t *address, rope_t *host);
error_stack_t *rs_socket_addr_get_port(const rs_socket_addr_t *address, uint16_t *port);

// True when the leading bits of the two current entries agree (0: always;
// at least the address width: the whole address). An IPv4-mapped IPv6
// address compares as IPv4; other IPv6 never matches IPv4.
bool rs_socket_addr_match(const rs_socket_addr_t *a, const rs_socket_addr_t *b, uint32_t bits);
bool rs_socket_addr_equal(const rs_socket_addr_t *a, const rs_socket_addr_t *b);
