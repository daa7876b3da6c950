// The blocklets command: its listing tiles the input with hashlib's MD5 or
// SHA-1 of every blocklet and python3's own cut rules agree with the cuts,
// for the server defaults, named and numbered parsers and standard input;
// bad options and lengths are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "partition_test_util.h"

namespace {

// Runs the built command through the shell and judges it by exit status and printed text. The
// fixture writes a file of random bytes before each test and removes it afterwards; run appends
// its arguments to the path from tool and collects the output. Listings then go whole to
// python_listing_check for the hashes and through lengths_of to python_check for the cuts, while
// refusals are matched by status and a piece of the message.
struct run_t {
  int status;
  std::string out;
};

std::string tool() {
  // The environment variable, when set, wins over the directory compiled in.
  const char *dir = std::getenv("ORVIK_BUILD_DIR");
  return std::string(dir ? dir : ORVIK_BUILD_DIR_DEFAULT) + "/tools/blocklets/blocklets";
}

// The arguments reach the shell unquoted, which lets callers write redirections such as "- <
// file". Standard error is merged into out, so error messages can be searched there.
run_t run(const std::string &args) {
  run_t r{-1, ""};
  FILE *f = popen((tool() + " " + args + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, got);
  const int s = pclose(f);
  // A command ended by a signal gives -1, which matches no status expected below.
  r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return r;
}

// Reads offset, length and hash in turn, keeps the length, and stops at the first triple that does
// not parse. An empty listing gives an empty vector.
std::vector<uint64_t> lengths_of(const std::string &listing) {
  std::vector<uint64_t> v;
  std::istringstream in(listing);
  uint64_t offset, length;
  std::string hash;
  while (in >> offset >> length >> hash) v.push_back(length);
  return v;
}

class BlockletsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 rng(99);
    data_.resize((3u << 20) + 4321);
    for (auto &b : data_) b = static_cast<uint8_t>(rng());
    path_ = scratch_path("tool.data");
    ASSERT_TRUE(write_file(path_, data_.data(), data_.size()));
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::vector<uint8_t> data_;
  std::string path_;
};

TEST_F(BlockletsTool, ServerDefaults) {
  const run_t r = run(path_);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(python_listing_check("md5", data_, r.out), "");
  EXPECT_EQ(python_check("flex5", data_, lengths_of(r.out), {8192, 16384, 32768}), "");
  // The same as id 5 named, and as every Flex5 form.
  EXPECT_EQ(run("--parser flex5 " + path_).out, r.out);
  // Spells out the lengths that the run without options was just checked against, so the listings
  // must be identical.
  EXPECT_EQ(run("--parser Flex5-01 --min 8192 --mean 16384 --max 32768 " + path_).out, r.out);
  // Standard input.
  EXPECT_EQ(run("- < " + path_).out, r.out);
}

TEST_F(BlockletsTool, OtherParsersAndHashes) {
  run_t r = run("--parser 5 --min 1024 --mean 4096 --max 16384 --hash sha1 " + path_);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(python_listing_check("sha1", data_, r.out), "");
  EXPECT_EQ(python_check("flex5", data_, lengths_of(r.out), {1024, 4096, 16384}), "");

  const std::vector<uint8_t> head(data_.begin(), data_.begin() + 200000);
  const std::string head_path = scratch_path("tool.head");
  ASSERT_TRUE(write_file(head_path, head.data(), head.size()));
  r = run("--parser MD5 --min 128 --mean 2048 --max 8192 " + head_path);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(python_listing_check("md5", head, r.out), "");
  EXPECT_EQ(python_check("md5", head, lengths_of(r.out), {128, 2048, 8192}), "");

  r = run("--parser 0 --mean 5000 " + head_path);
  ASSERT_EQ(r.status, 0) << r.out;
  // 200000 bytes at 5000 each are exactly 40 blocklets, with no short tail.
  std::vector<uint64_t> fixed(40, 5000);
  EXPECT_EQ(lengths_of(r.out), fixed);
  EXPECT_EQ(python_listing_check("md5", head, r.out), "");
  std::remove(head_path.c_str());

  // An empty input lists nothing.
  r = run("- < /dev/null");
  EXPECT_EQ(r.status, 0);
  // Since standard error is merged in, this also requires that no message is printed.
  EXPECT_EQ(r.out, "");
}

TEST_F(BlockletsTool, RefusesBadOptions) {
  struct c {
    std::string args;
    int status;
    const char *says;
  };
  // The path is appended to each string, hence the trailing spaces. In the last case it lands
  // where the value of --min belongs, which leaves no input argument.
  const c cases[] = {
      {"--min 10 --mean 16384 --max 32768 ", 2, "Minimum blocklet length below 64."},
      {"--max 2000000 ", 2, "too large"},
      {"--parser MD5 --max 200000 ", 2, "too large"},
      {"--parser 3 ", 2, "Unknown parser."},
      {"--parser Flex9 ", 2, "Unknown parser."},
      {"--parser Fixed --mean 10 ", 2, "Fixed blocklet length below 64."},
      {"--hash sha256 ", 2, "md5 or sha1"},
      {"--min x ", 2, "decimal"},
      {"--bogus 1 ", 2, "unknown option"},
      {"--min ", 2, "usage"},
  };
  for (const c &t : cases) {
    const run_t r = run(t.args + path_);
    EXPECT_EQ(r.status, t.status) << t.args << r.out;
    EXPECT_NE(r.out.find(t.says), std::string::npos) << t.args << r.out;
  }
  const run_t missing = run(path_ + ".missing");
  // An input that cannot be opened exits with 1, unlike the 2 of a bad command line.
  EXPECT_EQ(missing.status, 1) << missing.out;
  EXPECT_EQ(run("").status, 2);
}

}  // namespace
