// Data-mover options: values and their setters/getters.
#include "lib/dm_opts.h"

#include <string.h>

#include <atomic>

#include "lib/lib_err.h"
#include "lib/stdmsg.h"

namespace {

// Holds the process-wide settings in separate atomics. The table is indexed directly by option
// number, so slot 0 is unused, and check_opt guards the index for both setter and getter. Each
// value is atomic by itself, but nothing makes a group of options change together.
std::atomic<int32_t> dm_opts[DM_OPT_COUNT + 1] = {
    {0}, {5242880}, {2097152}, {-1}, {-1}, {-1}, {-1}};
std::atomic<int32_t> g_chksums{0};
std::atomic<int32_t> g_read_ahead{16};

int check_opt(int32_t opt, int32_t valsize) {
  if (valsize != 4) {
    SM_ERROR("valsize=%d, not supported\n", valsize);
    return DM_ERR_INVALID_LEN;
  }
  if (opt < 1 || opt > DM_OPT_COUNT) {
    SM_ERROR("opt=%d, not supported\n", opt);
    return DM_ERR_INVALID_LEN;
  }
  return 0;
}

}  // namespace

int dm_set_opts(int32_t opt, const void *val, int32_t valsize) {
  stdmsg_init(nullptr, nullptr, dm_stdmsg_callback);
  if (val == nullptr) {
    SM_ERROR("%s: Invalid Arguments\n", "dm_set_opts");
    return DM_ERR_INVALID_ARGS;
  }
  // The size is checked before the value is read, so a short value is never
  // read past its end.
  int rc = check_opt(opt, valsize);
  if (rc != 0) return rc;
  int32_t v;
  // Copied bytewise because val may not be aligned for an int32_t.
  memcpy(&v, val, sizeof v);
  SM_INFO("%s: opt=%d, val=%d\n", "dm_set_opts", opt, v);
  // Any nonzero value becomes 1, including -1, so once set this option no longer reads as -1. The
  // message above shows the value before this step.
  if (opt == DM_OPT_NODELAY) v = v != 0 ? 1 : 0;
  dm_opts[opt].store(v);
  return 0;
}

int dm_get_opts(int32_t opt, void *val, int32_t valsize) {
  if (val == nullptr) {
    SM_ERROR("%s: Invalid Arguments\n", "dm_get_opts");
    return DM_ERR_INVALID_ARGS;
  }
  int rc = check_opt(opt, valsize);
  if (rc != 0) return rc;
  int32_t v = dm_opts[opt].load();
  memcpy(val, &v, sizeof v);
  return 0;
}

// The value is stored as given, without a range check.
int32_t set_comp_data_chksums(int32_t on) {
  g_chksums.store(on);
  return on;
}
int32_t get_comp_data_chksums(void) { return g_chksums.load(); }

int32_t set_dm_client_read_ahead(int32_t factor) {
  g_read_ahead.store(factor);
  return factor;
}
int32_t get_dm_read_ahead_value(void) { return g_read_ahead.load(); }
