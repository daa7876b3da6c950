// Reader of the own process's kernel status line (see proc_stat.h).
#include "lib_quillon_c/io/proc_stat.h"
#include "lib_quillon_c/io/rs_posix_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Turns the kernel's one-line process status into a proc_stat_t. proc_stat_read fetches the line
// and hands it to proc_stat_parse, which takes pid, name and state itself and then walks a table
// of types and offsets, converting one number per entry with take_number. Parsing stops at the
// first number it cannot take, so the returned count tells how far the record is filled, and the
// size query relies on that count.
enum kind_t { I32, U64, I64 };

// Fields 3..41 after the command name, in the kernel's order.
struct slot_t {
  kind_t kind;
  size_t offset;
};
#define S(k, f) {k, offsetof(proc_stat_t, f)}
// The order is the contract: the entry at index i fills field i + 4 of the line, counted from 1.
// vsize has index 19 and so is field 23, the number proc_stat_vsize tests; an entry added or moved
// shifts all behind it.
const slot_t kSlots[] = {
    S(I32, ppid),        S(I32, pgrp),      S(I32, session),     S(I32, tty_nr),
    S(I32, tpgid),       S(U64, flags),     S(U64, minflt),      S(U64, cminflt),
    S(U64, majflt),      S(U64, cmajflt),   S(U64, utime),       S(U64, stime),
    S(I64, cutime),      S(I64, cstime),    S(I64, priority),    S(I64, nice),
    S(I32, num_threads), S(I64, itrealvalue), S(U64, starttime), S(U64, vsize),
    S(I64, rss),         S(U64, rsslim),    S(U64, startcode),   S(U64, endcode),
    S(U64, startstack),  S(U64, kstkesp),   S(U64, kstkeip),     S(U64, signal),
    S(U64, blocked),     S(U64, sigignore), S(U64, sigcatch),    S(U64, wchan),
    S(U64, nswap),       S(U64, cnswap),    S(I32, exit_signal), S(I32, processor),
    S(U64, rt_priority), S(U64, policy),
};
#undef S

// Converts one blank-separated number at *p; false when there is none.
bool take_number(const char **p, const char *end, kind_t kind, void *out) {
  // Works on a copy; *p moves only after a successful conversion.
  const char *q = *p;
  while (q < end && *q == ' ') ++q;
  char tok[32];
  size_t n = 0;
  while (q + n < end && q[n] != ' ' && q[n] != '\n' && n < sizeof tok - 1) {
    tok[n] = q[n];
    ++n;
  }
  // A token that fills all 31 characters may have been cut, so it is refused; the longest 64-bit
  // number has 20 digits.
  if (n == 0 || n == sizeof tok - 1) return false;
  tok[n] = 0;
  char *stop = nullptr;
  // strtoull and strtoll report overflow through errno but do not clear it on success, so an old
  // value would look like a failure.
  errno = 0;
  if (kind == U64) {
    unsigned long long v = strtoull(tok, &stop, 10);
    if (*stop || errno) return false;
    *(uint64_t *)out = v;
  } else {
    long long v = strtoll(tok, &stop, 10);
    if (*stop || errno) return false;
    if (kind == I32) {
      if (v < INT32_MIN || v > INT32_MAX) return false;
      *(int32_t *)out = (int32_t)v;
    } else {
      *(int64_t *)out = v;
    }
  }
  *p = q + n;
  return true;
}

}  // namespace

int proc_stat_parse(const char *text, size_t length, proc_stat_t *rec) {
  memset(rec, 0, sizeof *rec);
  const char *end = text + length;
  // The first '(' and the last ')' bound the name: "7 (a b) c) S 1" gives the name "a b) c", state
  // S and ppid 1.
  const char *open = (const char *)memchr(text, '(', length);
  const char *close = nullptr;
  for (const char *p = end; p > text; --p)
    if (p[-1] == ')') {
      close = p - 1;
      break;
    }
  if (open == nullptr || close == nullptr || close < open) return PROC_STAT_PARSE_FAILED;
  const char *p = text;
  int32_t pid = 0;
  if (!take_number(&p, open, I32, &pid)) return PROC_STAT_PARSE_FAILED;
  rec->pid = pid;
  size_t name_len = (size_t)(close - open - 1);
  if (name_len > sizeof rec->comm - 1) name_len = sizeof rec->comm - 1;
  memcpy(rec->comm, open + 1, name_len);
  rec->comm[name_len] = 0;
  // The pid and the name are the two fields counted so far.
  int fields = 2;
  p = close + 1;
  while (p < end && *p == ' ') ++p;
  if (p >= end || *p == '\n') return fields;
  rec->state = *p++;
  ++fields;
  for (const slot_t &s : kSlots) {
    if (!take_number(&p, end, s.kind, (char *)rec + s.offset)) break;
    ++fields;
  }
  return fields;
}

int proc_stat_read(proc_stat_t *rec) {
  if (rec == nullptr) return PROC_STAT_NULL_RECORD;
  memset(rec, 0, sizeof *rec);
  char path[80];
  snprintf(path, sizeof path, "/proc/%u/stat", (unsigned)getpid());
  int fd = rs_open_retry(path, O_RDONLY, 0);
  if (fd < 0) return PROC_STAT_OPEN_FAILED;
  char buf[1024];
  ssize_t got = rs_eintr_retry([&] { return read(fd, buf, sizeof buf - 1); });
  // close may overwrite errno, so the value left by read is kept for the caller.
  int saved = errno;
  if (close(fd) != 0) return PROC_STAT_CLOSE_FAILED;
  if (got < 0) {
    errno = saved;
    return PROC_STAT_READ_FAILED;
  }
  buf[got] = 0;
  return proc_stat_parse(buf, (size_t)got, rec);
}

uint64_t proc_stat_vsize(void) {
  proc_stat_t rec;
  memset(&rec, 0, sizeof rec);
  return proc_stat_read(&rec) >= 23 ? rec.vsize : 0;
}

uint64_t mem_process_vsize(void) { return proc_stat_vsize(); }
