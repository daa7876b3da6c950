// PID files: the first instance takes the file, a second process is refused
// with the holder's id, a dead holder's lock is taken over, a dead id in a
// locked file is stale, a locked file without an id is held, junk is an
// error, and release deletes the file.
#include "lib_quillon_c/io/pid_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "lib_quillon_c/core/errstack.h"

namespace {

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/qtest_pid_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(dir_.c_str(), 0700);
    path_ = dir_ + "/server.pid";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // A second process that takes the PID file, optionally overwrites its
  // text, and holds it until told to go.
  struct holder_t {
    pid_t pid;
    int go;
  };
  holder_t hold_in_child(const std::string &text) {
    int ready[2], go[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
      int state = -1;
      uint32_t id = 0;
      file_t *f = nullptr;
      error_stack_t *e = pid_file_lock(path_.c_str(), nullptr, &state, &id, &f);
      if (e != nullptr || state != PID_FILE_OURS) _exit(1);
      if (!text.empty()) {
        char record[PID_FILE_RECORD] = {};
        memcpy(record, text.data(), text.size());
        // Through the locked descriptor: closing any other descriptor of the
        // file would drop this process's lock.
        if (pwrite(file_fileno(f), record, sizeof record, 0) != sizeof record) _exit(2);
      }
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(3);
      if (read(go[0], &c, 1) != 1) _exit(4);
      _exit(0);  // ends without releasing: the system drops the lock
    }
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
    return {pid, go[1]};
  }
  void end(holder_t h) {
    char c = 'g';
    EXPECT_EQ(write(h.go, &c, 1), 1);
    int status = 0;
    waitpid(h.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(h.go);
  }

  std::string dir_, path_;
};

TEST_F(PidFileTest, FirstTakesItAndWritesItsId) {
  int state = -1;
  uint32_t pid = 0;
  file_t *f = nullptr;
  ASSERT_EQ(pid_file_lock(path_.c_str(), nullptr, &state, &pid, &f), nullptr);
  EXPECT_EQ(state, PID_FILE_OURS);
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  ASSERT_NE(f, nullptr);
  char record[PID_FILE_RECORD + 10] = {};
  // Read through the locked descriptor (closing another one drops the lock).
  EXPECT_EQ(pread(file_fileno(f), record, sizeof record, 0), PID_FILE_RECORD);  // exactly 50 bytes
  EXPECT_EQ(std::string(record), std::to_string(getpid()));
  for (size_t i = strlen(record); i < PID_FILE_RECORD; i++) EXPECT_EQ(record[i], 0);

  // A second process is refused and told who holds the file.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    int s = -1;
    uint32_t holder = 0;
    file_t *g = nullptr;
    error_stack_t *e = pid_file_lock(path_.c_str(), nullptr, &s, &holder, &g);
    uint32_t answer[2] = {static_cast<uint32_t>(s), holder};
    if (e != nullptr || g != nullptr) answer[0] = 99;
    _exit(write(fds[1], answer, sizeof answer) == sizeof answer ? 0 : 1);
  }
  uint32_t answer[2] = {};
  ASSERT_EQ(read(fds[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  waitpid(child, nullptr, 0);
  EXPECT_EQ(answer[0], static_cast<uint32_t>(PID_FILE_HELD));
  EXPECT_EQ(answer[1], static_cast<uint32_t>(getpid()));
  close(fds[0]);
  close(fds[1]);

  ASSERT_EQ(pid_file_unlock(f, nullptr), nullptr);  // release and delete
  struct stat st;
  EXPECT_NE(stat(path_.c_str(), &st), 0);
}

TEST_F(PidFileTest, HeldByAnotherLiveProcessThenTakenOverAfterItEnds) {
  holder_t h = hold_in_child("");
  int state = -1;
  uint32_t pid = 0;
  file_t *f = nullptr;
  ASSERT_EQ(pid_file_lock(path_.c_str(), nullptr, &state, &pid, &f), nullptr);
  EXPECT_EQ(state, PID_FILE_HELD);
  EXPECT_EQ(pid, static_cast<uint32_t>(h.pid));
  EXPECT_EQ(f, nullptr);
  end(h);
  ASSERT_EQ(pid_file_lock(path_.c_str(), nullptr, &state, &pid, &f), nullptr);
  EXPECT_EQ(state, PID_FILE_OURS);
  ASSERT_EQ(pid_file_close(f, nullptr), nullptr);  // release, keep the file
  struct stat st;
  EXPECT_EQ(stat(path_.c_str(), &st), 0);
}

// A holder whose file system had no room for its id (an empty record) is
// held all the same, with id 0.
TEST_F(PidFileTest, DeadIdIsStaleNoIdIsHeldAndJunkIsAnError) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const struct {
    std::string text;
    int state;
    uint32_t pid;
  } cases[] = {{std::to_string(gone), PID_FILE_STALE, static_cast<uint32_t>(gone)},
               {std::to_string(gone) + "\nnoise", PID_FILE_STALE, static_cast<uint32_t>(gone)},
               {std::string(1, '\0'), PID_FILE_HELD, 0},
               {"not a pid", PID_FILE_ERROR, 0}};
  for (const auto &c : cases) {
    holder_t h = hold_in_child(c.text);
    int state = -1;
    uint32_t pid = 0;
    file_t *f = nullptr;
    error_stack_t *e = pid_file_lock(path_.c_str(), nullptr, &state, &pid, &f);
    EXPECT_EQ(state, c.state) << c.text;
    EXPECT_EQ(f, nullptr);
    if (c.state != PID_FILE_ERROR) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(pid, c.pid);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), -1);
      EXPECT_STREQ(es_message(e, es_count(e) - 1), "Error parsing PID from PID file.");
      EXPECT_EQ(std::string(es_message(e, es_count(e) - 2)), "Error reading from file \"" + path_ + "\".");
      es_free(e);
    }
    end(h);
  }
}

TEST_F(PidFileTest, OpenFailureIsReported) {
  int state = -1;
  uint32_t pid = 1;
  file_t *f = nullptr;
  std::string bad = dir_ + "/missing/dir/server.pid";
  error_stack_t *e = pid_file_lock(bad.c_str(), nullptr, &state, &pid, &f);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(state, PID_FILE_ERROR);
  EXPECT_EQ(pid, 0u);
  EXPECT_STREQ(es_message(e, es_count(e) - 1), "Error opening PID file.");
  es_free(e);
}

}  // namespace
