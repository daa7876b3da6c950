// Status codes and error mapping (see util.h).
#include "plugin/util.h"

#include <string.h>

#include "plugin/log.h"

// The result is never null: a null from pgnStsText marks the code as unknown, which is logged and
// answered with a fixed text.
const char *getStsErrStr(int sts) {
  const char *text = pgnStsText(sts);
  if (text) return text;
  OST_ERROR(nullptr, "%s: Unknown Error: %d\n", "getStsErrStr", sts);
  return "Unknown Error";
}

int ostServerErrortoStsErr(int status) {
  const unsigned s = static_cast<unsigned>(status);
  // Shifts the block to start at 2060000: 0x21e00000 gives 2060000 and 0x21e003fe gives 2061022.
  // Comparing unsigned keeps negative statuses out of the range.
  if (s >= 0x21e00000u && s <= 0x21e003feu) return static_cast<int>(s - 566268192u);
  if (status == 2 || status == 3) return STS_EAUTH;
  if (s == 0x21e00400u) return STS_EAGAIN;
  OST_ERROR(nullptr, "%s: Unknown error=%d\n", "ostServerErrortoStsErr", status);
  return STS_ESOFTWARE;
}

int ostLibErrToStsErr(int code) {
  switch (code) {
    case 14: return STS_EABORT;
    case 17: return STS_ESYSCALL;
    case 19: return STS_ENET;
    case 20: return STS_ESHUTDOWN;
    case 31: return STS_ENOSPC;
    case 56: return STS_EINVAL;
    case 57: return STS_ENET;
    case 58: return STS_ENOTSUP;
    default: return STS_ESOFTWARE;
  }
}

// Not an exact inverse of ostLibErrToStsErr: 19 and 57 both become STS_ENET there, but STS_ENET
// returns only as 19.
int stsErrToOstLibErr(int sts) {
  switch (sts) {
    case STS_EINVAL: return 56;
    case STS_EABORT: return 14;
    case STS_ENOTSUP: return 58;
    case STS_ESYSCALL: return 17;
    case STS_ENET: return 19;
    case STS_ESHUTDOWN: return 20;
    case STS_ENOSPC: return 31;
    default: return 22;
  }
}

int errnoToStsErr(int err) {
  switch (err) {
    case 0: return STS_OK;
    case 1: return STS_EACCES;     // EPERM
    case 2: return STS_EINVAL;     // ENOENT
    case 6: return STS_ENODEV;     // ENXIO
    case 12: return STS_ENOMEM;    // ENOMEM
    case 13: return STS_EACCES;    // EACCES
    case 16: return STS_EBUSY;     // EBUSY
    case 17: return STS_EEXIST;    // EEXIST
    case 22: return STS_EINVAL;    // EINVAL
    default: return STS_ESOFTWARE;
  }
}

int libErrToStsErr(int code) {
  struct Row {
    int sts;
    // The STS_EABORT row fills all 24 slots and so has no 0; there the array bound ends the scan.
    // Another code in that row needs a larger array.
    short codes[24];  // library codes as positive numbers, 0-terminated
  };
  static const Row rows[] = {
      {STS_EINVAL, {814}},
      {STS_EABORT, {813, 810, 809, 808, 807, 804, 802, 730, 725, 724, 723, 721, 720, 718, 717,
                    715, 713, 711, 710, 709, 708, 706, 703, 604}},
      {STS_ENOSPC, {812, 511}},
      {STS_EACCES, {811}},
      {STS_ENOENT, {806, 505}},
      {STS_ENOMEM, {803, 801, 701, 602, 601, 501}},
      {STS_ESHUTDOWN, {729, 707}},
      {STS_EBUSY, {726, 714}},
      {STS_EAUTH, {722}},
      {STS_ENET, {719, 705, 704}},
      {STS_ENOTSUP, {716}},
      {STS_ECONNLIMIT, {712}},
      {STS_ESOFTWARE, {702, 603}},
  };
  if (code == 0) return STS_OK;
  if (code < 0) {
    for (const Row &r : rows)
      for (short c : r.codes) {
        if (c == 0) break;
        // The table holds magnitudes, so -511 matches 511 and gives STS_ENOSPC.
        if (-c == code) return r.sts;
      }
  }
  // Reached by positive codes and by negative ones in no row; neither is logged.
  return STS_ESYSCALL;
}

// Cuts the caller's buffer in place, so it must be writable, and tokens point into it. With ","
// the text "a,,b" yields "a", "", "b", then null.
char *ostStrSep(char **text, const char *delims) {
  if (!text || !*text) return nullptr;
  char *token = *text;
  char *end = strpbrk(token, delims);
  if (end) {
    *end = '\0';
    *text = end + 1;
  } else {
    *text = nullptr;
  }
  return token;
}
