// Local accounts: name, ids, group, home directory (always ending in "/"),
// shell and stored password hash, with a password check through the
// system's crypt. The look-up takes only the account spelt exactly as asked.
// Without privileges for the shadow database the stored hash is the
// password entry's field (usually "x"), and password checks fail.
// User objects have no lock.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/rope.h"

enum : uint32_t { USER_MAGIC1 = 0x882F6A19u, USER_MAGIC2 = 0xC910AB66u };
enum { US_CUR_SIZE = 257 };

struct user_t {
  uint32_t magic1;
  rope_t *name;
  uint64_t uid;
  uint64_t gid;
  rope_t *group;     // "#<gid>" when the group database has no name
  rope_t *home;
  rope_t *shell;
  rope_t *password;  // the stored hash
  uint32_t magic2;
};

user_t *us_lookup(const char *name);  // null when there is no such account
void us_free(user_t *user);
void us_check(const user_t *user);
const char *us_name(const user_t *user);
uint64_t us_uid(const user_t *user);
uint64_t us_gid(const user_t *user);
const char *us_group(const user_t *user);
const char *us_home(const user_t *user);
const char *us_shell(const user_t *user);
bool us_has_password(const user_t *user);  // false for "*" and "x"
bool us_password_matches(const user_t *user, const char *password);
bool us_exists(const char *name);
// The current real user's name (at most 256 characters).
char *us_cur(char buffer[US_CUR_SIZE]);
