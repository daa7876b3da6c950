// Account look-ups on Windows: the local computer, the logon server, the
// domain controller the directory service names, then every domain and
// backup domain controller, until one knows the name.  The network account
// calls sit behind a table so that tests can stand in for the domain, which
// wine does not have.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

// The fields of a level-3 account record that the look-up keeps.
struct win_account_t {
  const wchar_t *name;
  const wchar_t *full_name;
  const wchar_t *home;
  uint32_t user_id;
  uint32_t group_id;  // the primary group
};

struct win_accounts_t {
  // The account of name at server (null: this computer), passed to take
  // while the server's answer is alive.  A network status: 0 found, 2221
  // unknown user, anything else a failure.
  DWORD (*user_at)(const wchar_t *server, const wchar_t *name,
                   void (*take)(void *context, const win_account_t *account), void *context);
  // The domain controller's name as the directory service gives it.
  DWORD (*directory_controller)(wchar_t *server, size_t size);
  // Each domain and backup domain controller passed to add; 0 or 234 (more
  // data) when the list, whole or in part, can be used.
  DWORD (*controllers)(void (*add)(void *context, const wchar_t *server), void *context);
  // The profile folder of the process's user; false when there is none.
  bool (*profile_folder)(char *path, size_t size);
  // Whether the process may act as part of the operating system.
  bool (*superuser)(void);
};

extern const win_accounts_t win_system_accounts;
// Null restores the system's table; returns the one in use before.
const win_accounts_t *win_set_accounts(const win_accounts_t *accounts);
