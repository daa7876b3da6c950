/*
 * Supports the parse tests with seeded random bytes, hexadecimal conversion and a way to check
 * results against Python. Bytes travel to a script as hexadecimal text on standard input, and its
 * output is split into lines or decoded back into bytes. Linking this code in also starts the
 * runtime during static initialisation, before a test body runs.
 */
#include "parse_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "vuridodid/support/bp_test_util.h"

// The parser's pipeline runs on the runtime's threads, which need the
// runtime started (every parse does so in the Windows form).
namespace {
const bool kStarted = bp_test_start_library();
}  // namespace

std::vector<uint8_t> parse_random_bytes(std::mt19937_64 &rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
  return v;
}

std::string parse_hex(const void *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

std::vector<uint8_t> parse_unhex(const std::string &text) {
  std::vector<uint8_t> v;
  // Takes two digits at a time; a last odd digit is ignored.
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return v;
}

bool parse_have_python(void) { return std::system("python3 -c 1 >/dev/null 2>&1") == 0; }

std::string parse_run_python(const std::string &script, const std::string &input) {
  char dir[] = "/tmp/parse-py-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the path must be a writable array.
  if (mkdtemp(dir) == nullptr) return "";
  const std::string s = std::string(dir) + "/check.py", in = std::string(dir) + "/input";
  FILE *f = fopen(s.c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  f = fopen(in.c_str(), "w");
  fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  std::string out;
  FILE *p = popen(("python3 " + s + " < " + in).c_str(), "r");
  if (p != nullptr) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Output printed before a script failed is dropped, so a failed assert in Python cannot pass
    // as a partial result.
    if (pclose(p) != 0) out.clear();
  }
  // The files go first, because rmdir removes only an empty directory.
  unlink(s.c_str());
  unlink(in.c_str());
  rmdir(dir);
  return out;
}

std::vector<std::string> parse_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}
