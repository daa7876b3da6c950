// file: FILE_* flag rules, the open flags they become (read back from
// /proc/self/fdinfo), reads, writes, lines, zero fills, locks seen by another
// process (python3's fcntl.lockf), maps, size changes and consoles.
#include "lib_quillon_c/io/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "lib_quillon_c/support/files_assert_catch.h"
#include "lib_quillon_c/core/mem_thin.h"

namespace {

// A scratch directory that lives as long as the object, so each test starts empty and shares
// nothing with the next. The base can be changed to reach another file system, as
// DirectOpenWorksOnTmpfs does with /dev/shm.
struct TempDir {
  std::string path;
  explicit TempDir(const char *base = "/tmp") {
    std::string t = std::string(base) + "/file_test.XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and cannot be
    // given a literal.
    path = mkdtemp(&t[0]);
  }
  // Runs at scope exit, so the directory also goes away when a failed ASSERT returns early from
  // the test.
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

void write_text(const std::string &path, const std::string &text) {
  // The temporary stream is flushed and closed at the end of the statement, so the bytes are on
  // file before the next line opens the path.
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file and an empty one both give "", so a test that must tell them apart needs exists()
// as well.
std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "flags:" line of /proc/self/fdinfo, in octal.
int fd_flags(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  // Reads word by word, so the other labels and their values are passed over until the wanted
  // label turns up.
  while (in >> key) {
    if (key == "flags:") {
      std::string v;
      in >> v;
      return int(std::stoul(v, nullptr, 8));
    }
  }
  // -1 has all bits set, so after the mask in UnbufferedFlagsBecomeOpenFlags it matches none of
  // the expected values and the row fails.
  return -1;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Joins the messages from index 0 upwards, one per line, so a test can search for a text without
// knowing at which level of the stack it was added.
std::string message_text(error_stack_t *es) {
  std::string all;
  for (uint64_t i = 0; i < es_count(es); i++) all += std::string(es_message(es, i)) + "\n";
  return all;
}

}  // namespace

TEST(File, FlagRulesStopBeforeTheDisk) {
  TempDir dir;
  std::string path = dir / "never";
  const uint32_t B = FILE_BINARY;
  // Each row pairs a flag word with the start of the assertion it must raise. A row may break
  // several rules at once, so the table also pins which message wins.
  struct {
    uint32_t flags;
    const char *text;
  } cases[] = {
      {FILE_CREATE | FILE_TRUNC | FILE_EXCL | FILE_RDWR | B, "Don't use FILE_TRUNC with FILE_EXCL."},
      {FILE_DIRECT | FILE_APPEND | FILE_CREATE | FILE_WRONLY | B, "Don't use FILE_DIRECT with FILE_APPEND."},
      {FILE_EXCL | FILE_RDWR | B, "Don't use FILE_EXCL without FILE_CREATE."},
      {FILE_CREATE | FILE_RDWR, "Must specify either FILE_TEXT or FILE_BINARY."},
      {FILE_CREATE | FILE_RDWR | FILE_TEXT | B, "Must specify either FILE_TEXT or FILE_BINARY."},
      {FILE_RANDOM | FILE_BUFFERED | FILE_RDONLY | B, "Must specify only 0 or 1 buffer hints."},
      {FILE_BUFFERED | FILE_CREATE | FILE_WRONLY | B, "Unexpected flags: buffered and write only."},
      {FILE_BUFFERED | FILE_APPEND | FILE_WRONLY | FILE_TEXT, "Unexpected flags: buffered and write only."},
      {FILE_CREATE | FILE_RDWR | FILE_WRONLY | B, "Unexpected permission/creation mode flags."},
      {FILE_APPEND | FILE_CREATE | FILE_RDWR | B, "Unexpected permission/creation mode flags."},
      {FILE_TRUNC | FILE_RDWR | B, "Unexpected permission/creation mode flags."},
      {FILE_CREATE | B, "Unexpected permission/creation mode flags."},
      {0x8000 | FILE_CREATE | FILE_RDWR | B, "Unexpected permission/creation mode flags."},
      {FILE_BUFFERED | FILE_NONBLOCK | FILE_CREATE | FILE_RDWR | B, "Call open_unbuffered_file() instead."},
      {FILE_BUFFERED | FILE_SOCKET_ALLOWED | FILE_CREATE | FILE_RDWR | B, "Socket file must be unbuffered."},
  };
  for (auto &c : cases) {
    // The assertion is caught and handed back as text. If file_open accepted the flags, the
    // returned stack would be freed and the text would not match.
    std::string text = files_assertion_text([&] {
      file_t *f = nullptr;
      es_free(file_open(&f, path.c_str(), c.flags));
    });
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // test that tolerates whatever follows the message.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << std::hex << c.flags << ": " << text;
    // Many rows carry FILE_CREATE, so a check made after the open would leave the file behind. The
    // path is shared, so such a file would fail the later rows too.
    EXPECT_FALSE(exists(path)) << std::hex << c.flags;
  }
}

TEST(File, UnbufferedFlagsBecomeOpenFlags) {
  TempDir dir;
  std::string path = dir / "f";
  // The file has to exist first, because most rows lack FILE_CREATE and would otherwise end in
  // ENOENT like the last open of this test.
  write_text(path, "0123456789");
  const uint32_t B = FILE_BINARY;
  struct {
    uint32_t flags;
    int expected;  // access mode and the flags the descriptor keeps
  } cases[] = {
      {FILE_RDONLY | B, O_RDONLY},
      {FILE_WRONLY | B, O_WRONLY},
      {FILE_RDWR | B, O_RDWR},
      {FILE_RDWR | FILE_RANDOM | B, O_RDWR},
      {FILE_APPEND | FILE_CREATE | FILE_WRONLY | B, O_WRONLY | O_APPEND},
      {FILE_RDWR | FILE_NONBLOCK | B, O_RDWR | O_NONBLOCK},
      {FILE_RDWR | FILE_DIRECT | B, O_RDWR | O_DIRECT},
      {FILE_RDONLY | FILE_UNBUFFERED | FILE_TEXT, O_RDONLY},
  };
  for (auto &c : cases) {
    file_t *f = nullptr;
    ASSERT_EQ(file_open(&f, path.c_str(), c.flags), nullptr);
    EXPECT_FALSE(file_is_buffered(f));
    // The kernel can report further bits, such as O_CLOEXEC, which the table does not cover, so
    // they are masked off. O_ACCMODE must stay in the mask as a whole because O_RDONLY is 0 and
    // has no bit of its own.
    int got = fd_flags(file_get_descriptor(f)) & (O_ACCMODE | O_APPEND | O_NONBLOCK | O_DIRECT);
    EXPECT_EQ(got, c.expected) << std::hex << c.flags;
    // An unbuffered handle on a regular file has kind 2; a connected socket has kind 7, see
    // SocketPathIsConnectedAndPolled.
    EXPECT_EQ(f->kind, 2);
    EXPECT_EQ(file_close(f), nullptr);
  }
  // Creation bits act at open time: O_TRUNC, O_CREAT and O_EXCL by effect.
  file_t *f = nullptr;
  ASSERT_EQ(file_open(&f, path.c_str(), FILE_TRUNC | FILE_CREATE | FILE_WRONLY | B), nullptr);
  EXPECT_EQ(file_close(f), nullptr);
  EXPECT_EQ(read_text(path), "");
  // The path still exists from the open above, so exclusive creation must fail. f still holds the
  // pointer of the closed handle, so the null check below shows that a failed open clears it.
  error_stack_t *es = file_open(&f, path.c_str(), FILE_EXCL | FILE_CREATE | FILE_RDWR | B);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(es_get_code(es), ES_CODE_EEXIST);
  EXPECT_NE(message_text(es).find("Error opening file \"" + path + "\"."), std::string::npos);
  es_free(es);
  std::string fresh = dir / "fresh";
  ASSERT_EQ(file_open(&f, fresh.c_str(), FILE_EXCL | FILE_CREATE | FILE_WRONLY | B), nullptr);
  EXPECT_EQ(file_close(f), nullptr);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // The process mask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022, for example, 0666 & ~022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  es = file_open(&f, (dir / "missing").c_str(), FILE_RDONLY | B);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es_get_code(es), ES_CODE_ENOENT);
  es_free(es);
}

// Older tmpfs refuses O_DIRECT (the open then falls back to a plain
// descriptor); newer kernels accept it.  Either way the file works.
TEST(File, DirectOpenWorksOnTmpfs) {
  TempDir shm("/dev/shm");
  std::string path = shm / "d";
  file_t *f = nullptr;
  ASSERT_EQ(file_open(&f, path.c_str(), FILE_DIRECT | FILE_CREATE | FILE_RDWR | FILE_BINARY),
            nullptr);
  int64_t w = 0;
  // Direct transfers need lengths that fit the device's block size, so the test writes 4096 bytes
  // and not an odd count.
  EXPECT_EQ(file_write_zeros(f, 4096, &w), nullptr);
  EXPECT_EQ(w, 4096);
  uint64_t len = 0;
  EXPECT_EQ(file_length(f, &len), nullptr);
  EXPECT_EQ(len, 4096u);
  EXPECT_EQ(file_close(f), nullptr);
}

TEST(File, BufferedModes) {
  TempDir dir;
  std::string path = dir / "b";
  write_text(path, "keep me");
  file_t *f = nullptr;
  // CREATE+RDWR on an existing file keeps its content.
  ASSERT_EQ(file_open(&f, path.c_str(), FILE_BUFFERED | FILE_CREATE | FILE_RDWR | FILE_TEXT), nullptr);
  EXPECT_TRUE(file_is_buffered(f));
  char buf[16] = {0};
  uint64_t got = 0;
  // The file holds 7 bytes and 16 are asked for: a short read at the end of the file is a success,
  // and got tells how many bytes arrived.
  EXPECT_EQ(file_read(f, buf, sizeof buf, &got), nullptr);
  EXPECT_EQ(std::string(buf, got), "keep me");
  EXPECT_EQ(file_close(f), nullptr);
  std::string missing = dir / "m";
  ASSERT_EQ(file_open(&f, missing.c_str(), FILE_BUFFERED | FILE_CREATE | FILE_RDWR | FILE_TEXT), nullptr);
  EXPECT_EQ(file_write_line(f, true, "hello"), nullptr);
  // Closing flushes the stream, so the file can be compared only after this. The five letters come
  // back with a newline added by file_write_line.
  EXPECT_EQ(file_close(f), nullptr);
  EXPECT_EQ(read_text(missing), "hello\n");
  // Truncating and appending streams.
  ASSERT_EQ(file_open(&f, path.c_str(), FILE_BUFFERED | FILE_TRUNC | FILE_CREATE | FILE_WRONLY | FILE_BINARY), nullptr);
  int64_t w;
  EXPECT_EQ(file_write(f, "ab", 2, &w), nullptr);
  EXPECT_EQ(file_close(f), nullptr);
  ASSERT_EQ(file_open(&f, path.c_str(), FILE_BUFFERED | FILE_APPEND | FILE_CREATE | FILE_WRONLY | FILE_BINARY), nullptr);
  EXPECT_EQ(file_write(f, "cd", 2, &w), nullptr);
  EXPECT_EQ(file_close(f), nullptr);
  // The truncating stream dropped "keep me" and left "ab"; the appending one went on from there.
  EXPECT_EQ(read_text(path), "abcd");
  // Without a hint the library default (unbuffered) applies.
  ASSERT_EQ(file_open(&f, path.c_str(), FILE_RANDOM | FILE_RDONLY | FILE_BINARY), nullptr);
  EXPECT_FALSE(file_is_buffered(f));
  EXPECT_EQ(file_close(f), nullptr);
}

TEST(File, AppendPositionWritesAndZeros) {
  TempDir dir;
  std::string path = dir / "a";
  write_text(path, std::string(1000, 'x'));
  file_t *f = nullptr;
  ASSERT_EQ(file_open(&f, path.c_str(), FILE_APPEND | FILE_CREATE | FILE_WRONLY | FILE_BINARY), nullptr);
  uint64_t off = 0;
  // A plain O_APPEND descriptor starts at offset 0 and moves to the end with its first write. The
  // library has to report the end, 1000, before anything is written.
  EXPECT_EQ(file_tell(f, &off), nullptr);
  EXPECT_EQ(off, 1000u);
  // Starts at 7 so that a zero-length write which leaves the count untouched would show; it must
  // store 0.
  int64_t w = 7;
  EXPECT_EQ(file_write(f, "", 0, &w), nullptr);
  EXPECT_EQ(w, 0);
  // 16385 is 16384 + 1, so a writer that works in power-of-two pieces is left with a remainder to
  // handle.
  EXPECT_EQ(file_write_zeros(f, 16385, &w), nullptr);
  EXPECT_EQ(w, 16385);
  uint64_t len = 0;
  EXPECT_EQ(file_length(f, &len), nullptr);
  EXPECT_EQ(len, 1000u + 16385u);
  EXPECT_EQ(file_close(f), nullptr);
  std::string content = read_text(path);
  // The length is given explicitly because the expected string is made of NUL bytes.
  EXPECT_EQ(content.substr(1000), std::string(16385, '\0'));

  ASSERT_EQ(file_open(&f, path.c_str(), FILE_RDWR | FILE_BINARY), nullptr);
  // Both calls take a change relative to the current size, not a new size.
  EXPECT_EQ(file_extend(f, 10, &w), nullptr);
  EXPECT_EQ(file_reduce(f, 395), nullptr);
  EXPECT_EQ(file_length(f, &len), nullptr);
  // 17385 + 10 - 395 = 17000 bytes, which still covers the 4096 bytes mapped below.
  EXPECT_EQ(len, 1000u + 16385u + 10u - 395u);
  // Offset 2 from the start, so "YZ" replaces the third and fourth x and the length stays the
  // same.
  EXPECT_EQ(file_seek(f, 2, 0), nullptr);
  EXPECT_EQ(file_write(f, "YZ", 2, &w), nullptr);
  void *map = nullptr;
  // The mapping has to be writable and shared: the byte stored through it is expected in the file
  // afterwards.
  EXPECT_EQ(file_map(f, 1, 0, 4096, &map), nullptr);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(std::string((char *)map, 4), "xxYZ");
  ((char *)map)[0] = 'M';
  file_unmap(map, 4096);
  EXPECT_EQ(file_truncate(f, 3), nullptr);  // also closes
  // M came through the map, x is original, Y came from the write, and Z fell to the cut at 3
  // bytes.
  EXPECT_EQ(read_text(path), "MxY");
  // 3 is not an accepted seek origin, and the call must assert rather than return an error stack.
  EXPECT_NE(files_assertion_text([] { file_seek(file_console(0), 0, 3); }), "");
}

TEST(File, ReadLineLimits) {
  TempDir dir;
  std::string path = dir / "lines";
  write_text(path, "abcdefg\nxy\n");
  // Streams and plain descriptors must split lines alike, so the same steps run once with each
  // hint.
  for (uint32_t hint : {FILE_BUFFERED, FILE_UNBUFFERED}) {
    file_t *f = nullptr;
    ASSERT_EQ(file_open(&f, path.c_str(), hint | FILE_RDONLY | FILE_TEXT), nullptr);
    rope_t *r = rope_create_str("");
    // The first line has seven letters and the limit is 5. The call fails with the library's code
    // -1, yet "abcde" is delivered and the rest of the line stays in the file for the next call.
    error_stack_t *es = file_read_line(f, r, 5);
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(es_get_code(es), -1);
    EXPECT_STREQ(es_message(es, 0), "Maximum line length (5) reached.");
    EXPECT_STREQ(rope_str(r), "abcde");
    es_free(es);
    rope_clear(r);
    EXPECT_EQ(file_read_line(f, r, 5), nullptr);  // "fg\n"
    EXPECT_STREQ(rope_str(r), "fg\n");
    rope_clear(r);
    EXPECT_EQ(file_read_line(f, r, 5), nullptr);
    EXPECT_STREQ(rope_str(r), "xy\n");
    rope_clear(r);
    // End of file is no error and leaves the rope empty. Since the newline is kept with a line, a
    // blank line would not look like this.
    EXPECT_EQ(file_read_line(f, r, 5), nullptr);
    EXPECT_TRUE(rope_is_empty(r));
    int c = 0;
    EXPECT_EQ(file_read_char(f, &c), nullptr);
    // The character reader marks the end with -2 and a null stack, so the caller must test the
    // value as well as the error.
    EXPECT_EQ(c, -2);
    rope_destroy(r);
    EXPECT_EQ(file_close(f), nullptr);
  }
}

TEST(File, LockIsSeenByAnotherProcess) {
  TempDir dir;
  std::string path = dir / "lock";
  write_text(path, "x");
  file_t *f = nullptr;
  ASSERT_EQ(file_open(&f, path.c_str(), FILE_RDWR | FILE_BINARY), nullptr);
  int state = -1;
  // Record locks belong to the process, and closing any descriptor of the file in this process
  // drops them. Do not read the file with read_text while the lock is meant to be held.
  EXPECT_EQ(file_lock(f, &state), nullptr);
  EXPECT_EQ(state, 0);
  // python3's fcntl.lockf takes the same kind of record lock.
  std::string probe = "python3 -c \"import fcntl,sys; f=open('" + path +
                      "','r+'); fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB)\" 2>/dev/null";
  // LOCK_NB makes python3 raise at once instead of waiting, which gives a non-zero exit status. A
  // probe inside this process would prove nothing, as its own locks do not conflict.
  EXPECT_NE(std::system(probe.c_str()), 0);  // busy while we hold it
  // The kernel would grant the same process the lock again, so this refusal has to come from the
  // handle's own record.
  EXPECT_NE(files_assertion_text([&] {
              int s;
              file_lock(f, &s);
            }).find("This file handle is already locked."),
            std::string::npos);
  EXPECT_EQ(file_unlock(f), nullptr);
  EXPECT_EQ(std::system(probe.c_str()), 0);
  EXPECT_NE(files_assertion_text([&] { file_unlock(f); }).find("This file handle is not locked."),
            std::string::npos);

  // Held by another process: state 1, no error.
  std::string hold = "python3 -c \"import fcntl,time; f=open('" + path +
                     "','r+'); fcntl.lockf(f, fcntl.LOCK_EX); open('" + path +
                     ".ready','w').close(); time.sleep(30)\" & echo $! > " + path + ".pid";
  // The trailing & lets the shell return at once, before the lock is taken. The .ready file is
  // created after lockf has returned, so its presence is what shows that the lock is held.
  ASSERT_EQ(std::system(hold.c_str()), 0);
  // python3 can take seconds to start on a loaded machine.
  for (int i = 0; i < 1500 && !exists(path + ".ready"); i++) usleep(20000);
  // 1500 polls of 20 ms allow about 30 seconds.
  ASSERT_TRUE(exists(path + ".ready"));
  EXPECT_EQ(file_lock(f, &state), nullptr);
  EXPECT_EQ(state, 1);
  // Ends the holder instead of leaving it to sleep out its 30 seconds. No file_unlock follows,
  // because state 1 means the lock was not obtained.
  std::system(("kill $(cat " + path + ".pid)").c_str());
  EXPECT_EQ(file_close(f), nullptr);
}

TEST(File, SocketPathIsConnectedAndPolled) {
  TempDir dir;
  std::string path = dir / "sock";
  int server = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(server, (sockaddr *)&addr, sizeof addr), 0);
  // Once the socket listens, a connection completes through the backlog before accept is called.
  // That lets one thread open the path first and accept afterwards.
  ASSERT_EQ(listen(server, 1), 0);
  file_t *f = nullptr;
  ASSERT_EQ(file_open(&f, path.c_str(), FILE_SOCKET_ALLOWED | FILE_RDWR | FILE_BINARY), nullptr);
  EXPECT_EQ(f->kind, 7);
  int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The delay makes the read below start with nothing to deliver, so it has to wait. It must then
  // return the 4 bytes it got and not hold out for all 8.
  std::thread late([peer] {
    usleep(300000);
    ssize_t n = write(peer, "ping", 4);
    (void)n;
  });
  char buf[8];
  uint64_t got = 0;
  EXPECT_EQ(file_read(f, buf, sizeof buf, &got), nullptr);  // waits for the data
  EXPECT_EQ(std::string(buf, got), "ping");
  // The thread writes to peer, so it must finish before peer is closed.
  late.join();
  close(peer);
  EXPECT_EQ(file_read(f, buf, sizeof buf, &got), nullptr);  // hang-up: end of file
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(file_close(f), nullptr);
  close(server);
  // Without the flag a socket path does not open.
  error_stack_t *es = file_open(&f, path.c_str(), FILE_RDWR | FILE_BINARY);
  // Closing the server does not remove its path, so this open meets a socket file and not a
  // missing one.
  EXPECT_NE(es, nullptr);
  es_free(es);
}

TEST(File, TemporaryReopenConsolesAndNames) {
  TempDir dir;
  std::string t = dir / "tmpXXXXXX";
  file_t *f = nullptr;
  // The chosen name is written over the X characters in t, which is why t can be used as the path
  // from here on.
  ASSERT_EQ(file_open_temporary(&t[0], &f), nullptr);
  EXPECT_EQ(t.find("XXXXXX"), std::string::npos);
  EXPECT_STREQ(file_get_name(f), t.c_str());
  int64_t w;
  EXPECT_EQ(file_write(f, "data", 4, &w), nullptr);
  // The same handle changes from a descriptor to a stream, and reading starts again at the
  // beginning, so the four bytes just written come back.
  EXPECT_EQ(file_reopen(f, FILE_BUFFERED | FILE_RDONLY | FILE_BINARY), nullptr);
  EXPECT_TRUE(file_is_buffered(f));
  EXPECT_EQ(file_set_buffering(f, 1, 4096), nullptr);
  char buf[8];
  uint64_t got = 0;
  EXPECT_EQ(file_read(f, buf, 8, &got), nullptr);
  EXPECT_EQ(std::string(buf, got), "data");
  // A buffered handle does not give out its descriptor; asking for it asserts.
  EXPECT_NE(files_assertion_text([&] { file_get_descriptor(f); }), "");
  EXPECT_EQ(file_close(f), nullptr);

  // Console numbers are not descriptor numbers: 0 is stdout and 1 is stdin.
  file_t *out = file_console(0);
  EXPECT_STREQ(file_get_name(out), "<stdout>");
  EXPECT_EQ(file_close(out), nullptr);
  EXPECT_EQ(file_write_line(out, false, ""), nullptr);  // still usable
  EXPECT_STREQ(file_get_name(file_console(1)), "<stdin>");
  EXPECT_STREQ(file_get_name(file_console(2)), "<stderr>");
  EXPECT_NE(files_assertion_text([] { file_console(5); }).find("Unknown console."),
            std::string::npos);

  // 0x8C has three bits set (0x80, 0x08 and 0x04), and three names come back; no bits give an
  // empty rope.
  rope_t *r = file_flags_text(0x8C);
  EXPECT_STREQ(rope_str(r), "FILE_WRONLY | FILE_CREATE | FILE_BINARY");
  rope_destroy(r);
  r = file_flags_text(0);
  EXPECT_TRUE(rope_is_empty(r));
  rope_destroy(r);

  // A closed object fails every check.
  file_t *g = nullptr;
  ASSERT_EQ(file_open(&g, t.c_str(), FILE_RDONLY | FILE_BINARY), nullptr);
  int freeable = 0;
  // The handle is closed but its memory stays, so the check below can still read the record and
  // reject it. The memory must be freed after that check, not before.
  EXPECT_EQ(file_close_keep(g, &freeable), nullptr);
  EXPECT_EQ(freeable, 1);
  EXPECT_NE(files_assertion_text([&] { file_get_name(g); }).find("File Mag1."), std::string::npos);
  mem_free(g);  // file_close_keep leaves the record to its caller
}
