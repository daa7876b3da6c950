#include "partition_test_util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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
    if (c == 0 || c > n - at) {
      cuts.push_back(0);  // the caller sees the broken contract
      break;
    }
    cuts.push_back(c);
    at += c;
  }
  return cuts;
}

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

std::string python_check(const std::string &kind, const std::vector<uint8_t> &data,
                         const std::vector<uint64_t> &cuts, lengths_t l) {
  const std::string data_path = scratch_path(kind + ".data");
  const std::string cuts_path = scratch_path(kind + ".cuts");
  {
    std::ofstream d(data_path, std::ios::binary);
    d.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    std::ofstream c(cuts_path);
    for (uint64_t x : cuts) c << x << "\n";
  }
  std::string here = __FILE__;  // the script lies beside this file
  here = here.substr(0, here.rfind('/') + 1);
  const std::string command = "python3 " + here + "partition_check.py " + kind + " " + data_path + " " + cuts_path + " " +
                              std::to_string(l.min) + " " + std::to_string(l.mean) + " " +
                              std::to_string(l.max) + " 2>&1";
  std::string out;
  if (FILE *f = popen(command.c_str(), "r")) {
    char buf[512];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    const int status = pclose(f);
    if (status == 0) out.clear();
    else if (out.empty()) out = "python3 failed";
  } else {
    out = "cannot run python3";
  }
  std::remove(data_path.c_str());
  std::remove(cuts_path.c_str());
  return out;
}
