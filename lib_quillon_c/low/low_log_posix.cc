// The low-level log's POSIX side: syslog priorities and the syslog sink.
#include <syslog.h>

#include "lib_quillon_c/low/low_log.h"

namespace {

const int kPriorities[LOW_LOG_LEVEL_MAX + 1] = {LOG_DEBUG, LOG_DEBUG,   LOG_DEBUG, LOG_DEBUG,
                                                LOG_INFO,  LOG_NOTICE,  LOG_WARNING, LOG_ERR,
                                                LOG_CRIT,  LOG_ALERT,   LOG_EMERG};

}  // namespace

int low_log_level_priority(int level) {
  return level >= 0 && level <= LOW_LOG_LEVEL_MAX ? kPriorities[level] : LOG_ERR;
}

void low_log_system_sink(const char *ident, int priority, const char *line) {
  openlog(ident, LOG_PID, LOG_USER);
  syslog(priority, "%s", line);
  closelog();
}

// syslog takes any identifier as it comes.
void low_log_register_source(const char *name) {}
