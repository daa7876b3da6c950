// Pieces the adapter's two modules (pgnzavo.cc, pgnzavo_blob.cc) share: one
// zavo2 call with its timing, slow-call alert and failure line.  Internal
// to the adapter.
#ifndef PLUGIN_PGNZAVO_INT_H
#define PLUGIN_PGNZAVO_INT_H

#include "plugin/pgnimage.h"
#include "plugin/pgnzavo.h"

// Times a call that has a slot (ZS_UNTIMED: none) into the image's state,
// raises the slow-call alert at ADMIN_ALERT_TIME and logs a failure with
// what; the API's text is freed.  *ms (may be null) gets the milliseconds.
void pgnZavoAccount(OstImageHandle *h, int slot, const char *file, const char *func, int line,
                    const char *what, uint32_t code, char *text, double seconds, double *ms);

template <class Call>
uint32_t pgnZavoCall(OstImageHandle *h, int slot, const char *file, const char *func, int line,
                     const char *what, double *ms, Call call) {
  char *text = nullptr;
  const double t0 = pgnZavoApi->now();
  uint32_t code = call(&text);
  pgnZavoAccount(h, slot, file, func, line, what, code, text, pgnZavoApi->now() - t0, ms);
  return code;
}

#define ZCALL(h, slot, what, ms, ...) \
  pgnZavoCall(h, slot, __FILE__, __func__, __LINE__, what, ms, [&](char **text_) { return __VA_ARGS__; })

#endif  // PLUGIN_PGNZAVO_INT_H
