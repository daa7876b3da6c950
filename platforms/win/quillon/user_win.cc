// User objects on Windows: no stored hashes; a password is checked by
// asking the system for an interactive logon of the account on this
// computer.  The current user is the process's logon name.
#include "lib_quillon_c/io/user.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/user_platform.h"

char us_platform_separator(void) { return '\\'; }

bool us_platform_stored_hash(const char *name, rope_t *hash) { return false; }

// The password goes straight to the logon call: it is never copied, kept
// or logged here, and the logon's token is closed at once.
bool us_password_matches(const user_t *user, const char *password) {
  us_check(user);
  if (!us_has_password(user) || password == nullptr) return false;
  HANDLE token = nullptr;
  if (!LogonUserA(rope_str(user->name), ".", password, LOGON32_LOGON_INTERACTIVE,
                  LOGON32_PROVIDER_DEFAULT, &token))
    return false;
  CloseHandle(token);
  return true;
}

char *us_cur(char buffer[US_CUR_SIZE]) {
  DWORD n = US_CUR_SIZE - 1;
  buffer[0] = '\0';
  if (!GetUserNameA(buffer, &n)) {
    RS_FAIL("us_cur: No logon name for the current user");
    buffer[0] = '\0';
  }
  buffer[US_CUR_SIZE - 1] = '\0';
  return buffer;
}
