// platform: the operating systems the library knows by number (1 "OpenVMS
// VAX" .. 16 "Darwin"; this system reports 10 "Linux").
#pragma once

enum { PL_ANY = 0, PL_LINUX = 10, PL_COUNT = 16, PL_UNKNOWN = 17 };

// The name of a code 1..16; any other code is an assertion.
const char *pl_str(int code);
// 0 for "*", the code of the exactly equal name (case kept), else 17.
int pl_from_name(const char *name);
