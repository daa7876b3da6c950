/*
 * Works out expected digests with OpenSSL, LibTomCrypt and zlib, so that the library's answers are
 * compared with code other than its own. reference_digest chooses by name and hands the whole
 * buffer to evp, ltc or a zlib checksum. Each known name ends in hex_upper, the checksums by way
 * of be32, so the results compare directly with upper-case hex answers.
 */
#include "lib_quillon_c/sig/sig_test_util.h"

#include <openssl/evp.h>
#include <tomcrypt.h>
#include <zlib.h>

namespace {

std::string evp(const EVP_MD *md, const std::vector<unsigned char> &data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return hex_upper(out, n);
}

template <typename Init, typename Process, typename Done>
std::string ltc(Init init, Process process, Done done, size_t width,
                const std::vector<unsigned char> &data) {
  hash_state st;
  unsigned char out[64];
  init(&st);
  process(&st, data.data(), data.size());
  done(&st, out);
  return hex_upper(out, width);
}

std::string be32(uint32_t v) {
  // Shifts fix the byte order on every host: the value 1 always gives 00000001.
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return hex_upper(b, 4);
}

}  // namespace

std::string reference_digest(const std::string &name, const std::vector<unsigned char> &data) {
  if (name == "md5") return evp(EVP_md5(), data);
  if (name == "sha1") return evp(EVP_sha1(), data);
  if (name == "sha256") return evp(EVP_sha256(), data);
  if (name == "md4") return ltc(md4_init, md4_process, md4_done, 16, data);
  if (name == "md2") return ltc(md2_init, md2_process, md2_done, 16, data);
  if (name == "tiger192") return ltc(tiger_init, tiger_process, tiger_done, 24, data);
  // Keeps 20 of Tiger's 24 bytes, two hex digits each.
  if (name == "tiger160") return ltc(tiger_init, tiger_process, tiger_done, 24, data).substr(0, 40);
  // crc32_z is zlib's own code; the library's crc32 is a separate routine.
  if (name == "crc32") return be32(static_cast<uint32_t>(crc32_z(0, data.data(), data.size())));
  // Adler-32 starts from 1, not 0.
  if (name == "adler") return be32(static_cast<uint32_t>(adler32_z(1, data.data(), data.size())));
  return "";
}
