// Process status: the kernel's status line of the own process
// ("/proc/<pid>/stat") read into its first 41 fields, and the process's
// virtual size taken from it for the memory statistics.
//
// The command name is taken up to the LAST ')' of the line, so names with
// blanks or parentheses do not shift the fields after it; comm holds the
// name without its parentheses, cut to 100 characters.  Fields the kernel
// does not provide stay 0.  Any thread may call these.
#ifndef LIB_QUILLON_C_PROC_STAT_H
#define LIB_QUILLON_C_PROC_STAT_H

#include <stddef.h>
#include <stdint.h>

#define PROC_STAT_FIELDS 41

// Result codes of proc_stat_read besides the field count.
enum {
  PROC_STAT_NULL_RECORD = -1,
  PROC_STAT_OPEN_FAILED = -2,
  PROC_STAT_READ_FAILED = -3,
  PROC_STAT_CLOSE_FAILED = -4,
  PROC_STAT_PARSE_FAILED = -5,
};

typedef struct proc_stat_t {
  int32_t pid;
  char comm[101];
  char state;
  int32_t ppid, pgrp, session, tty_nr, tpgid;
  uint64_t flags, minflt, cminflt, majflt, cmajflt, utime, stime;
  int64_t cutime, cstime, priority, nice;
  int32_t num_threads;
  int64_t itrealvalue;
  uint64_t starttime;
  uint64_t vsize;
  int64_t rss;
  uint64_t rsslim, startcode, endcode, startstack, kstkesp, kstkeip, signal, blocked, sigignore,
      sigcatch, wchan, nswap, cnswap;
  int32_t exit_signal, processor;
  uint64_t rt_priority, policy;
} proc_stat_t;

// Fills rec from the own process's status line: the number of fields
// converted (41 on a current kernel) or one of the negative codes above.
int proc_stat_read(proc_stat_t *rec);

// Parses one status line (length bytes, need not be terminated) into rec,
// which it clears first: the number of fields converted, or
// PROC_STAT_PARSE_FAILED when not even the pid and name could be read.
int proc_stat_parse(const char *text, size_t length, proc_stat_t *rec);

// Virtual size in bytes, 0 when fewer than 23 fields could be read.
uint64_t proc_stat_vsize(void);

// The memory layer's query of the process's virtual size: the same value.
uint64_t mem_process_vsize(void);

#endif
