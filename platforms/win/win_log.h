// Windows-only additions to the plug-in log (plugin/log.h): the Windows
// directory paths and the time stamp.
#ifndef ORVIK_PLATFORMS_WIN_WIN_LOG_H
#define ORVIK_PLATFORMS_WIN_WIN_LOG_H
const char *ostLogDir();
// Path of log file n into a 1024-byte buffer; n < 0: the unnumbered name.
void ostLogFilePath(char *buf, long n);
char *ostLogTimestamp(char *buf);  // 40 bytes
#endif
