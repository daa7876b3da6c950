// Test helpers for the cluster modules (see the header).
#include "cluster_test_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"

cluster_world::cluster_world()
    : settings(bp_settings_create()), states(cluster_test_states_new()), statistics(nullptr) {
  bp_statistics_create(&statistics);
}

cluster_world::~cluster_world() {
  bp_statistics_destroy(statistics);
  cluster_test_states_free(states);
  bp_settings_destroy(settings);
}

// The whole states table is replaced, so states changed earlier are lost and copies of the old
// `states` pointer dangle. Change settings before opening anything that is handed the table.
void cluster_world::set(uint32_t id, int64_t value) {
  bp_settings_set(settings, id, value);
  cluster_test_states_free(states);
  states = cluster_test_states_new();
}

std::vector<uint8_t> cluster_test_usr_tar(uint64_t bytes) {
  std::vector<uint8_t> out;
  FILE *p = popen("tar -cf - --sort=name -C /usr include 2>/dev/null", "r");
  if (p == nullptr) return out;
  out.resize(bytes);
  size_t have = 0, n;
  while (have < bytes && (n = fread(out.data() + have, 1, bytes - have, p)) > 0) have += n;
  // The tar may be shorter than asked for, so the buffer is cut to what was read and holds no zero
  // padding.
  out.resize(have);
  // The status is ignored because tar fails on a closed pipe when it has more to write than
  // `bytes`.
  pclose(p);
  return out;
}

bp_blocklet_hash_t cluster_test_md5(const void *data, uint64_t length) {
  uint8_t digest[16];
  sf_md5_buffer(data, length, digest);
  bp_blocklet_hash_t hash;
  bp_blocklet_hash_init(&hash, digest, 16);
  return hash;
}

// A blocklet is kept only when its 64-bit hash key is new, so for input that repeats itself the
// result no longer joins up to the whole input.
std::vector<cluster_test_blocklet> cluster_test_cut(const bp_settings_t *settings,
                                                    const std::vector<uint8_t> &data) {
  std::vector<cluster_test_blocklet> out;
  std::set<uint64_t> prefixes;
  blocklet_parser_t *parser = bp_settings_create_parser(settings);
  for (uint64_t at = 0; at < data.size();) {
    // The parser is given all the remaining data and returns the length of the next blocklet,
    // which moves `at` forward.
    const uint64_t n = blocklet_parser_parse(parser, data.data() + at, data.size() - at);
    cluster_test_blocklet b;
    b.data.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    b.hash = cluster_test_md5(b.data.data(), b.data.size());
    if (prefixes.insert(bp_blocklet_hash_key(&b.hash)).second) out.push_back(std::move(b));
    at += n;
  }
  blocklet_parser_free(parser);
  return out;
}

bool cluster_test_have_python(void) { return std::system("python3 -c 1 >/dev/null 2>&1") == 0; }

// Only builds a path and creates nothing. The process id keeps test processes running side by side
// apart: process 42 with name "x" and no build folder set gets /tmp/cluster_42_x.
std::string cluster_test_scratch(const std::string &name) {
  const char *dir = std::getenv("ORVIK_BUILD_DIR");
  std::string base = dir ? std::string(dir) + "/Testing" : "/tmp";
  return base + "/cluster_" + std::to_string(getpid()) + "_" + name;
}

std::string cluster_test_python(const std::vector<std::string> &arguments) {
  return cluster_test_python_script("cluster_image_check.py", arguments);
}

std::string cluster_test_python_script(const std::string &script, const std::vector<std::string> &arguments) {
  std::string here = __FILE__;
  // The script is found beside this source file. If the path has no slash, npos + 1 wraps to 0 and
  // the script name is used alone.
  std::string command = "python3 " + here.substr(0, here.rfind('/') + 1) + script;
  for (const std::string &a : arguments) command += " '" + a + "'";
  std::string out;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "FAILED: cannot run python3";
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // The output is read to its end first, so that the script cannot block on a full pipe while
  // pclose waits for it.
  if (pclose(p) != 0) return "FAILED: " + out;
  return out;
}

std::string cluster_test_text(error_stack_t *e) {
  std::string s = e != nullptr ? es_text(e, ES_LAYOUT_LINE) : "";
  es_free(e);
  return s;
}
