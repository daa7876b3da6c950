// User objects over the platform's account look-ups (ms_user_info); the
// stored password, its check and the current user are the platform's
// (user_posix.cc, platforms/win).
#include "lib_quillon_c/io/user.h"

#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_quillon_c/io/user_platform.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/rs_assert.h"

// A user object is filled by one account look-up, read through small accessors and released with
// us_free. us_lookup sets the two magic numbers last, and the accessors and us_free first call
// us_check, which tests them to catch a null, stale or overwritten object. The strings returned
// belong to the object and end with it.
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
  if (!ms_getgrgid(info.gid, user->group)) rope_set_printf(user->group, "#%" PRIu64, static_cast<uint64_t>(info.gid));
  user->home = rope_create_str(info.home);
  // The length test guards the index of the last character. With '/' as separator "/srv/data"
  // becomes "/srv/data/", and an empty home becomes "/".
  if (rope_length(user->home) == 0 ||
      rope_str(user->home)[rope_length(user->home) - 1] != us_platform_separator())
    rope_append_char(user->home, us_platform_separator());
  user->shell = rope_create_str(info.shell);
  user->password = rope_create_str("");
  // The platform's hash comes first; if it cannot be had, the account entry's own password field
  // is kept.
  if (!us_platform_stored_hash(info.name, user->password))
    rope_set_str(user->password, info.password);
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
  // With the magic numbers cleared, us_check refuses the stale pointer for as long as the memory
  // keeps these zeros.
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
  // Only these exact texts count as no password, so an empty hash gives true; us_password_matches
  // tests for that case itself.
  return strcmp(hash, "*") != 0 && strcmp(hash, "x") != 0;
}

bool us_exists(const char *name) {
  user_t *user = us_lookup(name);
  if (user == nullptr) return false;
  us_free(user);
  return true;
}
