/*
 * Keeps what the runtime core reports so that tests can look it up, and reads descriptors with a
 * time limit. The record functions are process-wide callbacks that append to shared lists under
 * one mutex. Captures therefore share state: making another one empties the lists, and destroying
 * either resets the callbacks.
 */
#include "lib_quillon_c/support/core_test_util.h"

#include <sys/select.h>
#include <unistd.h>

#include <mutex>

namespace {
std::mutex g_lock;
std::vector<std::string> g_asserts;
std::vector<logged_line> g_lines;

void record_assert(const char *text) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_asserts.emplace_back(text);
}

void record_line(const char *ident, int priority, const char *line) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.push_back({ident ? ident : "", priority, line});
}
}  // namespace

core_capture::core_capture() {
  clear();
  rs_assertion_set_handler(record_assert);
  low_log_set_sink(record_line);
}

core_capture::~core_capture() {
  rs_assertion_set_handler(nullptr);
  low_log_set_sink(nullptr);
}

// The live list, not a copy as lines() gives: a later report or clear changes what the caller
// sees.
const std::vector<std::string> &core_capture::asserts() const { return g_asserts; }

std::vector<logged_line> core_capture::lines() const {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_lines;
}

bool core_capture::asserted(const std::string &text) const {
  std::lock_guard<std::mutex> guard(g_lock);
  for (const auto &a : g_asserts)
    if (a.find(text) != std::string::npos) return true;
  return false;
}

bool core_capture::logged(const std::string &text) const {
  std::lock_guard<std::mutex> guard(g_lock);
  for (const auto &l : g_lines)
    if (l.line.find(text) != std::string::npos) return true;
  return false;
}

void core_capture::clear() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_asserts.clear();
  g_lines.clear();
}

std::string read_until(int fd, const std::string &marker) {
  std::string out;
  char buffer[256];
  // An idle round waits up to 25 ms, so 400 of them make ten seconds; a round with data reads at
  // most 256 bytes.
  for (int i = 0; i < 400 && out.find(marker) == std::string::npos; i++) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv = {0, 25000};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}
