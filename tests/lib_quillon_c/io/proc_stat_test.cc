// Process status against ps and /proc/self/statm, for this process and for a
// child whose command name holds blanks and parentheses.
#include "lib_quillon_c/io/proc_stat.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Returns what a shell command prints. If the command cannot be started the result is empty, and
// the comparisons made with it then fail.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The first number in statm is the total program size in pages, hence the multiplication. A failed
// open or parse gives 0, which cannot match a real size.
uint64_t statm_bytes() {
  unsigned long pages = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%lu", &pages) != 1) pages = 0;
  fclose(f);
  return pages * (uint64_t)sysconf(_SC_PAGESIZE);
}

std::string own_comm() {
  char buf[64] = {0};
  FILE *f = fopen("/proc/self/comm", "r");
  // The kernel ends the name with a newline, which is cut here; strcspn also copes with a line
  // that has none.
  if (f && fgets(buf, sizeof buf, f)) buf[strcspn(buf, "\n")] = 0;
  if (f) fclose(f);
  return buf;
}

// ps prints the size in units of 1024 bytes, so the result is a multiple of 1024. strtoull skips
// the padding in front of the number.
uint64_t ps_vsz_bytes(pid_t pid) {
  return strtoull(run("ps -o vsz= -p " + std::to_string(pid)).c_str(), nullptr, 10) * 1024;
}

TEST(ProcStat, OwnProcessAgreesWithStatmAndPs) {
  proc_stat_t rec;
  ASSERT_EQ(proc_stat_read(&rec), PROC_STAT_FIELDS);
  EXPECT_EQ(rec.pid, getpid());
  EXPECT_EQ(rec.ppid, getppid());
  // A process that reads its own status is running at that moment.
  EXPECT_EQ(rec.state, 'R');
  EXPECT_EQ(rec.comm, own_comm());
  EXPECT_GE(rec.num_threads, 1);
  EXPECT_GT(rec.rss, 0);
  EXPECT_EQ(rec.vsize, statm_bytes());
  EXPECT_EQ(mem_process_vsize(), statm_bytes());
  // ps runs in another process; our size may move while it does, so accept
  // a match with the size read just before or just after.
  bool matched = false;
  for (int attempt = 0; attempt < 5 && !matched; ++attempt) {
    uint64_t before = proc_stat_vsize();
    uint64_t ps = ps_vsz_bytes(getpid());
    uint64_t after = proc_stat_vsize();
    // The sizes are cut to whole units of 1024 as the ps figure is: 5000 would become 4096.
    matched = ps == before / 1024 * 1024 || ps == after / 1024 * 1024;
  }
  EXPECT_TRUE(matched);
  EXPECT_EQ(proc_stat_read(nullptr), PROC_STAT_NULL_RECORD);
}

TEST(ProcStat, ChildWithBlanksAndParenthesesInItsName) {
  // The first closing parenthesis does not end this name, so a reader that stopped there would
  // misplace the later fields. At 10 characters it is within the 15 that Linux keeps for a thread
  // name.
  const char kName[] = "a) (b c) d";
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Naming the child's only thread also sets the command name that ps and the stat line show.
    prctl(PR_SET_NAME, kName, 0, 0, 0);
    proc_stat_t rec;
    int n = proc_stat_read(&rec);
    // The results are packed into equal 64-bit slots because the child cannot report through
    // EXPECT; the parent checks them by index.
    uint64_t answer[5] = {(uint64_t)n, rec.vsize, statm_bytes(), proc_stat_vsize(),
                          (uint64_t)rec.ppid};
    char comm[101];
    memcpy(comm, rec.comm, sizeof comm);
    if (write(to_parent[1], answer, sizeof answer) != sizeof answer) _exit(2);
    if (write(to_parent[1], comm, sizeof comm) != sizeof comm) _exit(2);
    char go;
    // Holds the child alive until the parent has run ps on it. If it exited earlier, ps would no
    // longer have its size to show.
    if (read(to_child[0], &go, 1) != 1) _exit(3);
    _exit(0);
  }
  uint64_t answer[5];
  char comm[101];
  // The reads follow the order and sizes of the child's two writes, since a pipe keeps no record
  // boundaries.
  ASSERT_EQ(read(to_parent[0], answer, sizeof answer), (ssize_t)sizeof answer);
  ASSERT_EQ(read(to_parent[0], comm, sizeof comm), (ssize_t)sizeof comm);
  std::string ps_comm = run("ps -o comm= -p " + std::to_string(pid));
  uint64_t ps_vsz = ps_vsz_bytes(pid);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(answer[0], (uint64_t)PROC_STAT_FIELDS);
  EXPECT_STREQ(comm, kName);
  EXPECT_EQ(ps_comm, std::string(kName) + "\n");
  EXPECT_EQ(answer[1], answer[2]);  // vsize as statm has it
  EXPECT_EQ(answer[3], answer[1]);  // proc_stat_vsize is not 0 for such a name
  EXPECT_EQ(ps_vsz, answer[1] / 1024 * 1024);
  EXPECT_EQ(answer[4], (uint64_t)getpid());
}

// The expected number counts the pid and the name as fields, so "42 (sh)" gives 2. Parsing stops
// at the first field that does not fit: "42 (sh) S x 1" gives 3, with ppid left at 0. A missing
// pid or an unclosed name gives -5.
TEST(ProcStat, ParsesHostileLines) {
  struct {
    const char *line;
    int fields;
    const char *comm;
    char state;
    int32_t ppid;
  } cases[] = {
      {"42 (sh) S 7 42 42 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 99 12345 6 18446744073709551615 "
       "1 2 3 4 5 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n",
       41, "sh", 'S', 7},
      {"42 ((x) y) ) R 9 1\n", 5, "(x) y) ", 'R', 9},
      {"42 () Z 1", 4, "", 'Z', 1},
      {"42 (name", -5, "", 0, 0},
      {"garbage", -5, "", 0, 0},
      {"(sh) S 1", -5, "", 0, 0},
      {"42 (sh) S x 1", 3, "sh", 'S', 0},
      {"42 (sh)", 2, "sh", 0, 0},
      {"42 (sh) S 99999999999", 3, "sh", 'S', 0},  // beyond 32 bits
  };
  for (auto &c : cases) {
    proc_stat_t rec;
    // Filled with a nonzero pattern so that a field the parser fails to clear shows up, also when
    // it returns an error.
    memset(&rec, 0x5A, sizeof rec);
    EXPECT_EQ(proc_stat_parse(c.line, strlen(c.line), &rec), c.fields) << c.line;
    EXPECT_STREQ(rec.comm, c.comm) << c.line;
    EXPECT_EQ(rec.state, c.state) << c.line;
    EXPECT_EQ(rec.ppid, c.ppid) << c.line;
  }
  proc_stat_t rec;
  const char *full = cases[0].line;
  ASSERT_EQ(proc_stat_parse(full, strlen(full), &rec), 41);
  EXPECT_EQ(rec.vsize, 12345u);
  EXPECT_EQ(rec.rss, 6);
  // 18446744073709551615 is the largest unsigned 64-bit value, which a signed conversion could not
  // hold.
  EXPECT_EQ(rec.rsslim, ~0ull);
  EXPECT_EQ(rec.tpgid, -1);
  EXPECT_EQ(rec.exit_signal, 17);
  EXPECT_EQ(rec.processor, 3);
  EXPECT_EQ(rec.starttime, 99u);
  // A name longer than the record holds is cut, and the fields stay in place.
  std::string longname = "7 (" + std::string(300, 'n') + ") S 5\n";
  ASSERT_EQ(proc_stat_parse(longname.data(), longname.size(), &rec), 4);
  // The 300 characters are cut to 100, which with the terminator fill the 101 bytes of comm. The
  // ppid of 5 shows that the rest of the name was still skipped.
  EXPECT_EQ(strlen(rec.comm), 100u);
  EXPECT_EQ(rec.ppid, 5);
}

}  // namespace
