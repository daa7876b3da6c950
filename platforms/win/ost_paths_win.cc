// Fixed paths of the Windows build that the common code asks for by
// function: the certificate folder "Orvik" in the Windows directory.
#include "platforms/win/sys_win.h"
#include "plugin/pgnserver.h"

const char *ostCertDir() { return sys_cert_dir(); }
