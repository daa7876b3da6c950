// Local accounts from the password and shadow databases; password checks
// with crypt_r (POSIX).
#include "lib_quillon_c/io/user.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/io/user_platform.h"

// This is the platform half of the user objects. us_lookup asks it for the separator and the
// shadow hash while building an object, and us_password_matches later hashes a candidate with that
// stored text as the setting. us_cur needs no user object and finds the name of the process's real
// user.
char us_platform_separator(void) { return '/'; }

// The shadow entry's hash, when this process may read it.
bool us_platform_stored_hash(const char *name, rope_t *hash) {
  // The entry's strings point into this buffer, so the hash must be copied to the rope before the
  // function returns.
  std::vector<char> buffer(16384);
  struct spwd entry;
  struct spwd *found = nullptr;
  int r = rs_eintr_retry_code(
      [&] { return getspnam_r(name, &entry, buffer.data(), buffer.size(), &found); });
  // getspnam_r can return 0 for an unknown account and leave found null, so both are tested.
  if (r != 0 || found == nullptr || found->sp_pwdp == nullptr) return false;
  rope_set_str(hash, found->sp_pwdp);
  return true;
}

bool us_password_matches(const user_t *user, const char *password) {
  us_check(user);
  if (!us_has_password(user) || password == nullptr) return false;
  const char *hash = rope_str(user->password);
  if (hash[0] == '\0') return false;  // an empty hash never matches
  // crypt_r expects its work area zeroed before first use.
  struct crypt_data *data = static_cast<struct crypt_data *>(mem_calloc(sizeof(struct crypt_data)));
  const char *result = crypt_r(password, hash, data);
  // Failure shows as null or as a text starting with '*'. The result may lie inside data, so the
  // comparison comes before the wipe.
  bool match = result != nullptr && result[0] != '*' && strcmp(result, hash) == 0;
  memset(data, 0, sizeof *data);
  mem_free(data);
  return match;
}

char *us_cur(char buffer[US_CUR_SIZE]) {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (n == -1) n = 16384;
  if (n < 0) RS_FAIL("sysconf(_SC_GETPW_R_SIZE_MAX) failed.");
  if (n > 1048576) RS_FAIL("getpwuid_r() requires more than 1MB!");
  // At least 1024 bytes are used: a reported 512 gives 1024, an unknown size 16384.
  std::vector<char> scratch(static_cast<size_t>(n < 1024 ? 1024 : n));
  struct passwd entry;
  struct passwd *found = nullptr;
  int r = rs_eintr_retry_code(
      [&] { return getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found); });
  buffer[0] = '\0';
  if (r != 0 || found == nullptr) {
    RS_FAIL("us_cur: No passwd entry for current user");
    return buffer;
  }
  snprintf(buffer, US_CUR_SIZE, "%s", found->pw_name);
  return buffer;
}
