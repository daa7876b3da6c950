// Fixed paths and values of the Windows build that the common code asks for
// by function: the certificate folder "Orvik" in the Windows directory, and
// the runtime library's open flags with binary mode for dm_open.
#include <fcntl.h>

#include "platforms/win/sys_win.h"
#include "plugin/pgnserver.h"

const char *ostCertDir() { return sys_cert_dir(); }

int ostDmOpenFlags(int flags) { return flags | _O_BINARY; }
