// Iterated digests and file signatures against OpenSSL's digests: several
// signature functions and iteration counts, files around the 2 MiB read
// piece, and errors from files that cannot be opened or read.
#include "lib_quillon_c/crypt/cryptmisc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

using bytes = std::vector<unsigned char>;

// The reference value for the library's results: one OpenSSL call over the whole input, with the
// output sized from the digest itself.
bytes digest(const EVP_MD *md, const bytes &data) {
  bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
  return out;
}

// Takes its data by value and replaces it with the digest in each round, so every round after the
// first hashes only a digest. Zero rounds would return the input unchanged, a count the library
// refuses.
bytes iterate(const EVP_MD *md, bytes data, uint64_t times) {
  for (uint64_t i = 0; i < times; ++i) data = digest(md, data);
  return data;
}

// Equal sizes give equal bytes in every run, so a failure can be repeated. Bits 23 to 30 of each
// state are used because the low bits of such a modulo 2^32 generator repeat after short periods.
bytes sample(size_t n) {
  bytes b(n);
  uint32_t x = 0x2545F491u;
  for (auto &c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 23);
  }
  return b;
}

struct TempDir {
  std::string path;
  // A constructor cannot use the ASSERT macros, so a failed mkdtemp leaves the path empty and each
  // test checks for that before it goes on.
  TempDir() {
    char name[] = "/tmp/cryptmisc_test.XXXXXX";
    path = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    std::string command = "rm -rf " + path;
    // The test for an empty path keeps rm from running when no directory was made.
    if (!path.empty() && system(command.c_str()) != 0) ADD_FAILURE() << command;
  }
  std::string write(const std::string &name, const bytes &data) const {
    std::string p = path + "/" + name;
    FILE *f = fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      // An empty vector may have a null data pointer, so the write is skipped; the fopen has
      // already created the empty file.
      if (!data.empty()) {
        EXPECT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
      }
      fclose(f);
    }
    return p;
  }
};

}  // namespace

TEST(Cryptmisc, IteratedDigestsMatchOpenSsl) {
  const struct {
    uint32_t id;
    const EVP_MD *md;
  } functions[] = {{SF_SHA1, EVP_sha1()}, {SF_SHA256, EVP_sha256()}, {SF_MD5, EVP_md5()}};
  // The empty input is passed with length 0 and possibly a null pointer, which the library has to
  // accept.
  const bytes inputs[] = {bytes(), bytes{'a', 'b', 'c'}, sample(1000)};
  for (const auto &f : functions) {
    for (const bytes &in : inputs) {
      // One round is the plain digest, two is the first count that feeds a digest back in, and
      // 1000 exercises a long run.
      for (uint64_t times : {1u, 2u, 3u, 1000u}) {
        SCOPED_TRACE(std::to_string(f.id) + " " + std::to_string(in.size()) + " " +
                     std::to_string(times));
        // The 0xEE filling makes bytes that were not written visible, and comparing whole vectors
        // also checks sg_width against OpenSSL's digest size.
        bytes out(sg_width(f.id), 0xEE);
        cryptmisc_iterate_hash(f.id, in.data(), in.size(), times, out.data());
        EXPECT_EQ(out, iterate(f.md, in, times));
      }
    }
  }
  // The named forms; times 2 of "abc" is SHA-1 of its 20-byte SHA-1 digest.
  const bytes abc{'a', 'b', 'c'};
  bytes out1(20), out256(32);
  cryptmisc_iterate_sha1(abc.data(), abc.size(), 2, out1.data());
  EXPECT_EQ(out1, digest(EVP_sha1(), digest(EVP_sha1(), abc)));
  cryptmisc_iterate_sha256(abc.data(), abc.size(), 2, out256.data());
  EXPECT_EQ(out256, digest(EVP_sha256(), digest(EVP_sha256(), abc)));
}

TEST(Cryptmisc, ZeroTimesIsAnAssertion) {
  core_capture capture;
  unsigned char out[20] = {};
  // The length is valid and only the count of 0 is wrong, so the assertion can come from nothing
  // else.
  cryptmisc_iterate_sha1("abc", 3, 0, out);
  EXPECT_TRUE(capture.asserted("\"times\" parameter must be greater than 0."));
}

// The digests' freed working state must not keep the password: blocks
// handed out next (the allocator reuses the freed ones at once, except
// under AddressSanitizer) carry no copy of it.
TEST(Cryptmisc, FreedWorkingStateKeepsNoCopyOfTheInput) {
  const std::string secret = "keyring password 0123456789";
  unsigned char out[20] = {};
  cryptmisc_iterate_sha1(secret.data(), secret.size(), 1, out);
  // The blocks below have exactly the size of the digest's context, which makes it likely that the
  // allocator hands out the one just freed.
  const uint64_t size = sg_table(SF_SHA1)->sgi_context_size;
  std::vector<unsigned char *> blocks;
  // All eight blocks are held at once. Freeing each one before the next request could return the
  // same block every time.
  for (int i = 0; i < 8; ++i) blocks.push_back(static_cast<unsigned char *>(mem_alloc(size)));
  for (unsigned char *b : blocks) {
    // std::search returns the end of the range when the text is not found.
    EXPECT_EQ(std::search(b, b + size, secret.begin(), secret.end()), b + size);
    mem_free(b);
  }
}

TEST(Cryptmisc, FileSignaturesMatchOpenSsl) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const size_t piece = 2097152;
  // The sizes sit on both sides of the read piece. The largest, 4194307 bytes, is two full pieces
  // and a tail of 3, so state must carry over from piece to piece.
  for (size_t size : {size_t(0), size_t(1), piece - 1, piece, piece + 1, 2 * piece + 3}) {
    SCOPED_TRACE(size);
    bytes data = sample(size);
    std::string path = dir.write("f" + std::to_string(size), data);
    bytes out(32, 0xEE);
    error_stack_t *es = cryptmisc_file_signature(path.c_str(), SF_SHA256, out.data());
    EXPECT_EQ(es, nullptr);
    // On success the stack is null and is passed on all the same; after a failed EXPECT this call
    // releases the errors.
    es_free(es);
    EXPECT_EQ(out, digest(EVP_sha256(), data));
    bytes out1(20);
    es = cryptmisc_file_signature(path.c_str(), SF_SHA1, out1.data());
    EXPECT_EQ(es, nullptr);
    es_free(es);
    EXPECT_EQ(out1, digest(EVP_sha1(), data));
  }
}

TEST(Cryptmisc, FileErrorsAreReturned) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const bytes untouched(32, 0xEE);
  // The two paths fail at different steps: the missing file cannot be opened, while a directory
  // can be opened for reading on Linux and fails only at the first read.
  for (std::string path : {dir.path + "/missing", dir.path}) {
    SCOPED_TRACE(path);
    bytes out = untouched;
    error_stack_t *es = cryptmisc_file_signature(path.c_str(), SF_SHA256, out.data());
    ASSERT_NE(es, nullptr);
    EXPECT_NE(es_get_code(es), 0);
    es_free(es);
    // A failed call must leave the caller's buffer alone, even when the failure comes after the
    // file was opened.
    EXPECT_EQ(out, untouched);
  }
}
