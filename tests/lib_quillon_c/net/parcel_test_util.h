// Test helpers for the parcel tests: a connected pair of client/server
// streams over loopback TCP (the kernel picks the port), a bitwise CRC-32
// written from the standard (independent of the library's tables) and a
// parcel builder that lays out any parcel, hostile ones included, from that
// reference.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib_quillon_c/net/parcel.h"

struct client_server_t;
struct error_stack_t;
struct transact_receive_t;

typedef std::vector<uint8_t> bytes_t;

// a: the connecting end, b: the accepted end. Both closed by the destructor.
struct parcel_pair {
  client_server_t *a = nullptr;
  client_server_t *b = nullptr;
  parcel_pair();
  ~parcel_pair();
  parcel_pair(const parcel_pair &) = delete;
  parcel_pair &operator=(const parcel_pair &) = delete;
  // Closes the writing end so that the reader sees the peer go away.
  void close_a();
  void close_b();
};

uint32_t ref_crc32(const void *data, size_t n, uint32_t crc = 0);

struct parcel_fields {
  uint32_t number = 1;
  uint32_t transaction = 1;
  uint16_t channel = 0;
  uint16_t flags = 0;
  bytes_t data;
  uint32_t block = 8;
  uint8_t fill = 0x5A;        // prefix and pad bytes
  int64_t length = -1;        // header length field; -1: data.size()
};

// The plain (not enciphered) parcel.
bytes_t build_parcel(const parcel_fields &fields);

// Writes raw bytes to the stream (all or the test fails).
void write_bytes(client_server_t *cs, const bytes_t &bytes);
// Reads exactly n bytes (fewer when the peer closed).
bytes_t read_bytes(client_server_t *cs, size_t n);

// Writes the bytes to a fresh connection and closes that end, receives one
// parcel on a fresh receive side (made ready by setup) and returns the
// verdict; a refusal must leave no data queued and no parcel memory held.
error_stack_t *receive_fresh(const bytes_t &bytes,
                             const std::function<void(transact_receive_t *)> &setup = nullptr);

uint32_t get_u32(const uint8_t *p);
uint16_t get_u16(const uint8_t *p);

// First message of a stack ("" for null) and the whole text on one line.
std::string first_message(error_stack_t *e);
std::string all_messages(error_stack_t *e);
