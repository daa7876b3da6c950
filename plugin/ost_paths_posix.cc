// Fixed paths and values of the POSIX builds that the common code asks for
// by function (the Windows forms live in platforms/win/ost_paths_win.cc).
#include "plugin/pgnserver.h"

const char *ostCertDir() { return "/usr/Orvik"; }

int ostDmOpenFlags(int flags) { return flags; }
