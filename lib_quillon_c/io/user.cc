// Local accounts from the password, shadow and group databases; password
// checks with crypt_r.
#include "lib_quillon_c/io/user.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// The shadow entry's hash, when this process may read it.
bool shadow_hash(const char *name, rope_t *hash) {
  std::vector<char> buffer(16384);
  struct spwd entry;
  struct spwd *found = nullptr;
  int r = rs_eintr_retry_code(
      [&] { return getspnam_r(name, &entry, buffer.data(), buffer.size(), &found); });
  if (r != 0 || found == nullptr || found->sp_pwdp == nullptr) return false;
  rope_set_str(hash, found->sp_pwdp);
  return true;
}

}  // namespace

void us_check(const user_t *user) {
  if (user == nullptr) {
    RS_FAIL("us_check: NULL!");
    return;
  }
  RS_ASSERT(user->magic1 == USER_MAGIC1, "us_check: Mag1.");
  RS_ASSERT(user->magic2 == USER_MAGIC2, "us_check: Mag2.");
}

user_t *us_lookup(const char *name) {
  ms_user_info_t info;
  if (ms_user_info(name, &info) == nullptr) return nullptr;  // exact name only
  user_t *user = static_cast<user_t *>(mem_calloc(sizeof(user_t)));
  user->name = rope_create_str(info.name);
  user->uid = info.uid;
  user->gid = info.gid;
  user->group = rope_create_str("");
  if (!ms_getgrgid(info.gid, user->group)) rope_set_printf(user->group, "#%lu", static_cast<unsigned long>(info.gid));
  user->home = rope_create_str(info.home);
  if (rope_length(user->home) == 0 || rope_str(user->home)[rope_length(user->home) - 1] != '/')
    rope_append_char(user->home, '/');
  user->shell = rope_create_str(info.shell);
  user->password = rope_create_str("");
  if (!shadow_hash(info.name, user->password)) rope_set_str(user->password, info.password);
  user->magic1 = USER_MAGIC1;
  user->magic2 = USER_MAGIC2;
  return user;
}

void us_free(user_t *user) {
  us_check(user);
  rope_destroy(user->name);
  rope_destroy(user->group);
  rope_destroy(user->home);
  rope_destroy(user->shell);
  // The hash is wiped before its memory goes back.
  memset(rope_str(user->password), 0, rope_length(user->password));
  rope_destroy(user->password);
  user->magic1 = 0;
  user->magic2 = 0;
  mem_free(user);
}

const char *us_name(const user_t *user) { us_check(user); return rope_str(user->name); }
uint64_t us_uid(const user_t *user) { us_check(user); return user->uid; }
uint64_t us_gid(const user_t *user) { us_check(user); return user->gid; }
const char *us_group(const user_t *user) { us_check(user); return rope_str(user->group); }
const char *us_home(const user_t *user) { us_check(user); return rope_str(user->home); }
const char *us_shell(const user_t *user) { us_check(user); return rope_str(user->shell); }

bool us_has_password(const user_t *user) {
  us_check(user);
  const char *hash = rope_str(user->password);
  return strcmp(hash, "*") != 0 && strcmp(hash, "x") != 0;
}

bool us_password_matches(const user_t *user, const char *password) {
  us_check(user);
  if (!us_has_password(user) || password == nullptr) return false;
  const char *hash = rope_str(user->password);
  if (hash[0] == '\0') return false;  // an empty hash never matches
  struct crypt_data *data = static_cast<struct crypt_data *>(mem_calloc(sizeof(struct crypt_data)));
  const char *result = crypt_r(password, hash, data);
  bool match = result != nullptr && result[0] != '*' && strcmp(result, hash) == 0;
  memset(data, 0, sizeof *data);
  mem_free(data);
  return match;
}

bool us_exists(const char *name) {
  user_t *user = us_lookup(name);
  if (user == nullptr) return false;
  us_free(user);
  return true;
}

char *us_cur(char buffer[US_CUR_SIZE]) {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (n == -1) n = 16384;
  if (n < 0) RS_FAIL("sysconf(_SC_GETPW_R_SIZE_MAX) failed.");
  if (n > 1048576) RS_FAIL("getpwuid_r() requires more than 1MB!");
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
