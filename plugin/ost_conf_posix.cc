// Where the configuration file is found on POSIX: "%s_PLUGIN_CONFIG" when
// it holds an absolute path, else the default file.  The Windows form reads
// the ini file of the Windows directory (platforms/win/sys_dll.cc).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/log.h"
#include "plugin/ost_conf.h"
#include "plugin/pgnentry.h"

namespace {
const char kDefaultConfigPath[] = "/usr/Orvik/OrvikPlugin.conf";
}  // namespace

const char *ostConfigPath() {
  static char path[4096];
  char var[64];
  pgnEnvVarName(var, sizeof var, "%s_PLUGIN_CONFIG");

  const char *env = getenv(var);
  if (!env) {
    snprintf(path, sizeof path, "%s", kDefaultConfigPath);
  } else if (env[0] == '/' && strlen(env) < 4095) {
    snprintf(path, sizeof path, "%s", env);
  } else {
    OST_WARN(nullptr, "ignoring environment variable %s, value = '%s', using default\n", var,
             env);
    snprintf(path, sizeof path, "%s", kDefaultConfigPath);
  }
  return path;
}

int ost_setup_conf(const char *) {
  const char *path = ostConfigPath();
  if (ost_read_conf_file(path) != 0) {
    int e = errno;
    OST_WARN(nullptr, "read of %s failed: %s\n", path, strerror(e));
  }
  return 0;
}
