/*
 * Produces repeatable random data, cuts it with a parser and has python3 judge the cuts. Both ways
 * of cutting go through cut_stream: the whole-stream form calls it once, and cut_in_blocks calls
 * it on each buffer of tail plus new bytes, then commits only the cuts that later bytes cannot
 * change. The python checks write two scratch files, run the script through a shell and remove the
 * files again; an empty string means agreement.
 */
#include "partition_test_util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

// Each draw is spread low byte first by shifts, so the bytes do not depend on the host's byte
// order. With n = 10 the second draw gives only its two low bytes.
std::vector<uint8_t> random_data(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t w = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) v[i + k] = static_cast<uint8_t>(w >> (8 * k));
  }
  return v;
}

std::string hex_lower(const void *bytes, size_t n) {
  static const char d[] = "0123456789abcdef";
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

blocklet_parser_t *make_parser(const std::string &versioned_name, lengths_t l, bool exact) {
  blocklet_parser_t *p = blocklet_parser_new(blocklet_parser_by_name(versioned_name.c_str()));
  if (l.max || exact) blocklet_parser_set_max(p, l.max);
  if (l.mean || exact) blocklet_parser_set_mean(p, l.mean);
  if (l.min || exact) blocklet_parser_set_min(p, l.min);
  return p;
}

std::vector<uint64_t> cut_stream(blocklet_parser_t *parser, const uint8_t *data, uint64_t n) {
  std::vector<uint64_t> cuts;
  for (uint64_t at = 0; at < n;) {
    const uint64_t c = blocklet_parser_parse(parser, data + at, n - at);
    // A cut of 0 would loop forever and one past the end would read outside the data, so either
    // ends the list with a 0, which no valid cut can be.
    if (c == 0 || c > n - at) {
      cuts.push_back(0);  // the caller sees the broken contract
      break;
    }
    cuts.push_back(c);
    at += c;
  }
  return cuts;
}

// The ends must rise and finish at n, since only the block ending at n flushes the tail. Example:
// max 8192, lookahead 16, 20000 bytes buffered and cuts 5000, 8000, 4000, 3000. The third blocklet
// starts with 7000 bytes left, under 8208, so two are committed and 7000 bytes stay.
std::vector<uint64_t> cut_in_blocks(blocklet_parser_t *parser, const uint8_t *data, uint64_t n,
                                    const std::vector<uint64_t> &block_ends, uint64_t lookahead) {
  const uint64_t max = blocklet_parser_max(parser);
  std::vector<uint64_t> cuts;
  std::vector<uint8_t> buffer;  // the tail, then the new block
  uint64_t delivered = 0;
  for (uint64_t end : block_ends) {
    buffer.insert(buffer.end(), data + delivered, data + end);
    delivered = end;
    const bool last = end == n;
    std::vector<uint64_t> here = cut_stream(parser, buffer.data(), buffer.size());
    uint64_t keep = here.size();  // blocklets committed from this block
    if (!last) {
      uint64_t at = 0;
      for (uint64_t i = 0; i < here.size(); ++i) {
        // The last blocklet may end only because the buffer does, and a cut that saw fewer than
        // max + lookahead bytes could move once more arrive.
        if (i + 1 == here.size() || buffer.size() - at < max + lookahead) {
          keep = i;
          break;
        }
        at += here[i];
      }
    }
    uint64_t used = 0;
    for (uint64_t i = 0; i < keep; ++i) {
      cuts.push_back(here[i]);
      used += here[i];
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  }
  return cuts;
}

std::vector<uint64_t> random_block_ends(std::mt19937_64 &rng, uint64_t n, uint64_t mean_block) {
  std::vector<uint64_t> ends;
  for (uint64_t at = 0; at < n;) {
    // Steps run from 1 to 2 * mean_block, so the ends strictly rise; mean_block must not be 0.
    at += 1 + rng() % (2 * mean_block);
    ends.push_back(std::min(at, n));
  }
  return ends;
}

std::string scratch_path(const std::string &name) {
  const char *dir = std::getenv("ORVIK_BUILD_DIR");
  std::string base = dir ? std::string(dir) + "/Testing" : "/tmp";
  return base + "/partition_" + std::to_string(getpid()) + "_" + name;
}

namespace {

std::string script() {
  // Without a slash in the path, rfind gives npos, npos + 1 wraps to 0 and the prefix is empty.
  std::string here = __FILE__;  // the script lies beside this file
  return here.substr(0, here.rfind('/') + 1) + "partition_check.py";
}

// Output of the command when it fails, "" when it exits 0.
std::string run(const std::string &command) {
  std::string out;
  FILE *f = popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return "cannot run: " + command;
  char buf[512];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  const int status = pclose(f);
  if (status == 0) return "";
  // A command that fails silently must still return text, because callers read "" as success.
  return out.empty() ? "failed: " + command : out;
}

}  // namespace

bool write_file(const std::string &path, const void *bytes, size_t n) {
  std::ofstream d(path, std::ios::binary);
  d.write(static_cast<const char *>(bytes), static_cast<std::streamsize>(n));
  return static_cast<bool>(d);
}

std::string python_check(const std::string &kind, const std::vector<uint8_t> &data,
                         const std::vector<uint64_t> &cuts, lengths_t l) {
  const std::string data_path = scratch_path(kind + ".data");
  const std::string cuts_path = scratch_path(kind + ".cuts");
  write_file(data_path, data.data(), data.size());
  {
    // The inner scope closes the stream, so the whole list is written out before python3 opens it.
    std::ofstream c(cuts_path);
    for (uint64_t x : cuts) c << x << "\n";
  }
  const std::string out = run("python3 " + script() + " " + kind + " " + data_path + " " +
                              cuts_path + " " + std::to_string(l.min) + " " +
                              std::to_string(l.mean) + " " + std::to_string(l.max));
  std::remove(data_path.c_str());
  std::remove(cuts_path.c_str());
  return out;
}

std::string python_listing_check(const std::string &algo, const std::vector<uint8_t> &data,
                                 const std::string &listing) {
  const std::string data_path = scratch_path(algo + ".data");
  const std::string listing_path = scratch_path(algo + ".listing");
  write_file(data_path, data.data(), data.size());
  write_file(listing_path, listing.data(), listing.size());
  const std::string out =
      run("python3 " + script() + " hashes " + algo + " " + data_path + " " + listing_path);
  std::remove(data_path.c_str());
  std::remove(listing_path.c_str());
  return out;
}
