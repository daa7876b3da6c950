// Test helpers for the filters: the framework started per test, a log that
// records its lines, byte builders for headers, and a driver that feeds a
// stream to a master filter in pieces and gathers its locations as stream
// offsets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libfilter/bp_filter.h"
#include "libfilter/bp_master_filter.h"

struct log_t;

// Starts the framework for each test and stops it afterwards.
class filter_framework : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A log whose lines are kept.
class recording_log {
 public:
  recording_log();
  ~recording_log();
  log_t *log() const { return log_; }
  bool logged(const std::string &text) const;
  const std::vector<std::string> &lines() const { return lines_; }

 private:
  static void record(void *self, uint32_t, const char *, const char *, const char *, const char *,
                     int, const char *message);
  log_t *log_;
  std::vector<std::string> lines_;
};

// Big- and little-endian field writers.
void put_be32(std::string *s, size_t at, uint32_t v);
void put_le16(std::string *s, size_t at, uint16_t v);
void put_le32(std::string *s, size_t at, uint32_t v);
void put_le64(std::string *s, size_t at, uint64_t v);
std::string be32(uint32_t v);

// A POSIX ustar header (checksum "%06o\0 ") and a whole member.
void tar_fix_checksum(std::string *header);
std::string tar_header(const std::string &name, uint64_t size, char type = '0');
std::string tar_member(const std::string &name, const std::string &contents, char type = '0');

// An MTF stream header (22 bytes, little-endian, with its XOR checksum).
std::string mtf_stream(const char *id, uint64_t length, uint16_t attributes = 0,
                       uint16_t media = 0);

// A NetApp dump record (1 KiB, big-endian words summing to 84446).
std::string dump_record(uint32_t type, uint32_t count, uint64_t size);

// A location as a stream offset.
struct stream_location {
  uint32_t kind;
  int64_t offset;
  uint64_t length;
  uint8_t type;
  bool operator==(const stream_location &o) const {
    return kind == o.kind && offset == o.offset && length == o.length;
  }
};
std::ostream &operator<<(std::ostream &out, const stream_location &l);

struct filter_run {
  std::vector<stream_location> locations;  // kinds 0 and 1, in order
  std::vector<int> results;                // one per buffer
};

// Feeds the stream in pieces of the given sizes (the last piece takes the
// rest) to a new master filter with these settings.
filter_run run_filter(const std::string &stream, const std::vector<uint64_t> &pieces,
                      int filter_type = BP_FILTER_TYPE_UNKNOWN, uint64_t mask = ~uint64_t(0),
                      int64_t scan_window = BP_FILTER_DEFAULT_SCAN_WINDOW,
                      uint32_t skip_length = BP_FILTER_DEFAULT_SKIP_LENGTH, log_t *log = nullptr);
// Random piece sizes: the first at least first_min bytes, the others from 1
// to max_piece.
std::vector<uint64_t> random_pieces(std::mt19937_64 &rng, uint64_t total, uint64_t first_min,
                                    uint64_t max_piece);
// The metadata ranges with adjacent ones joined, then the boundaries: one
// form whatever pieces the ranges were reported in.
std::vector<stream_location> merged(const std::vector<stream_location> &locations);
std::vector<stream_location> metadata_only(const std::vector<stream_location> &locations);

// The stream without its metadata ranges, and the records taken out
// (stream offset, bytes): what the parser stores apart.
struct stripped_stream {
  std::string data;
  std::vector<std::pair<uint64_t, std::string>> records;
};
stripped_stream strip_metadata(const std::string &stream,
                               const std::vector<stream_location> &locations);
// Puts the records back: the stream as written.
std::string reinsert_metadata(const stripped_stream &stripped);

std::string read_file(const std::string &path);
