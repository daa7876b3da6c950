// The runtime's Windows forms of file objects, path operations, directory
// readers and process services, checked under wine against Win32 itself.
#include <winsock2.h>
#include <windows.h>
#undef FILE_CREATE  // the runtime's open flag, not the native disposition

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/dirread.h"
#include "lib_quillon_c/io/file_beneath.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "platforms/win/quillon/file_win.h"
#include "platforms/win/quillon/miscsys_win.h"
#include "platforms/win/quillon/registry_win.h"

namespace {

// Runs the runtime's file, path, directory, process and registry calls and checks most results
// through plain Win32 calls, so that an error shared by the runtime's reading and writing sides
// would still show. The fixture gives each test a folder of its own: SetUp leaves dir_ ending in a
// backslash, path() appends a name to it, put() and disk() write and read raw bytes, and TearDown
// deletes the tree. The process and registry tests need no folder; the registry tests put the
// process id into their key names and delete those keys themselves.
class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    // The process id keeps concurrent runs apart, and the counter steps over folders that already
    // exist: if qio-412-0 is taken, qio-412-1 is tried. Only ERROR_ALREADY_EXISTS continues the
    // loop, so an unwritable temp folder fails the test instead of spinning.
    for (unsigned i = 0;; i++) {
      dir_ = std::string(tmp) + "qio-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(i);
      if (CreateDirectoryA(dir_.c_str(), nullptr)) break;
      ASSERT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    }
    // path() is a bare concatenation and dirread_open insists on a final separator, so both depend
    // on this backslash. Code that needs the plain folder name cuts the last character off again.
    dir_ += "\\";
  }
  void TearDown() override {
    // The tree is deleted by its name without the final backslash. The returned error is freed
    // unread, so a folder that can't be removed does not fail the test.
    std::string d = dir_.substr(0, dir_.size() - 1);
    es_free(file_delete_tree(d.data(), d.size(), FT_K_DIRECTORY));
  }
  std::string path(const char *name) const { return dir_ + name; }
  // The bytes on disk, read by Win32 itself.
  std::string disk(const std::string &p) const {
    // Sharing both reading and writing lets this open succeed beside a handle that still has write
    // access, as long as that handle shares reading in turn.
    HANDLE h = CreateFileA(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // Every failure to open gives this marker, not just a missing file, so a sharing conflict
    // would look the same to a test.
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    // One read of at most 4096 bytes: a longer file would come back cut to that length, so tests
    // that compare whole contents must keep their files small.
    char buf[4096];
    DWORD n = 0;
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    return std::string(buf, n);
  }
  void put(const std::string &p, const std::string &bytes) const {
    // CREATE_ALWAYS empties a file that is already there, so put() sets the whole content. Share
    // mode 0 means that no other handle may be open on the file at the time.
    HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // A failed ASSERT returns from put() alone; the calling test carries on after recording the
    // failure.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr);
    CloseHandle(h);
  }
  std::string dir_;
};

TEST_F(WinFiles, TextFilesWriteCarriageReturnsAndCountTheDataBytes) {
  struct {
    uint32_t mode;
    const char *data;
    const char *on_disk;
  } cases[] = {
      {FILE_TEXT, "a\nb", "a\r\nb"},
      {FILE_TEXT, "\n\n", "\r\n\r\n"},
      {FILE_TEXT, "no line end", "no line end"},
      {FILE_BINARY, "a\nb", "a\nb"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data);
    std::string p = path("text.txt");
    file_t *f = nullptr;
    // The rows share one file name, so FILE_TRUNC is needed: without it the 3 bytes of the last
    // row would leave the tail of the 11 bytes written by the row before.
    ASSERT_EQ(file_open(&f, p.c_str(), c.mode | FILE_CREATE | FILE_TRUNC | FILE_WRONLY), nullptr);
    int64_t written = 0;
    EXPECT_EQ(file_write(f, c.data, strlen(c.data), &written), nullptr);
    // The count is in the caller's bytes, not those on disk: "a\nb" reports 3 although 4 bytes are
    // stored. A caller can therefore compare it with the length it passed in, whatever the mode.
    EXPECT_EQ(written, int64_t(strlen(c.data)));
    EXPECT_EQ(file_close(f), nullptr);
    EXPECT_EQ(disk(p), c.on_disk);
  }
}

TEST_F(WinFiles, ReadAllInTextModeDropsCarriageReturns) {
  std::string p = path("crlf.txt");
  put(p, "x\r\ny");
  // The same 4 bytes are read in both modes: text mode gives 3 bytes with the carriage return
  // gone, binary mode gives all 4.
  for (uint32_t mode : {FILE_TEXT, FILE_BINARY}) {
    rope_t *r = rope_create_str("");
    ASSERT_EQ(file_read_all(p.c_str(), mode, r), nullptr);
    EXPECT_EQ(std::string(rope_str(r), rope_length(r)), mode == FILE_TEXT ? "x\ny" : "x\r\ny");
    rope_destroy(r);
  }
}

TEST_F(WinFiles, ReadLineKeepsEveryByteValue) {
  std::string p = path("bytes.bin");
  // The bytes are two high values, a line end and "rest", 8 in all. 0xFF matters because it equals
  // EOF when held in a signed char, and a reader that mixed the two up would stop there.
  put(p, std::string("\xFE\xFF\r\nrest", 8));
  file_t *f = nullptr;
  ASSERT_EQ(file_open(&f, p.c_str(), FILE_BINARY | FILE_RDONLY), nullptr);
  rope_t *r = rope_create_str("");
  ASSERT_EQ(file_read_line(f, r, 100), nullptr);
  // The line keeps its own end, carriage return included, and stops after it: 4 of the 8 bytes.
  EXPECT_EQ(std::string(rope_str(r), rope_length(r)), std::string("\xFE\xFF\r\n", 4));
  rope_destroy(r);
  EXPECT_EQ(file_close(f), nullptr);
}

// Syncing and flushing succeed whatever the handle may do, as fsync does
// on POSIX; Windows itself refuses to flush a read-only handle.
TEST_F(WinFiles, SyncAndFlushSucceedInEveryAccessMode) {
  std::string p = path("sync.bin");
  put(p, "old");
  const struct {
    const char *name;
    uint32_t flags;
  } cases[] = {{"read", FILE_RDONLY}, {"write", FILE_WRONLY}, {"both", FILE_RDWR}};
  // No row passes FILE_TRUNC, so opening for writing leaves the content alone, and the check after
  // the loop shows that syncing and flushing did too.
  for (const auto &c : cases) {
    file_t *f = nullptr;
    ASSERT_EQ(file_open(&f, p.c_str(), FILE_BINARY | c.flags), nullptr) << c.name;
    EXPECT_EQ(file_sync(f), nullptr) << c.name;
    EXPECT_EQ(file_flush(f), nullptr) << c.name;
    EXPECT_EQ(file_close(f), nullptr) << c.name;
  }
  EXPECT_EQ(disk(p), "old");
}

// The steps build on each other: the file is missing for the first open, put() then creates it,
// and the later opens each rely on it being there.
TEST_F(WinFiles, OpenDispositionsFollowTheCreationFlags) {
  std::string p = path("disp.bin");
  file_t *f = nullptr;
  error_stack_t *e = file_open(&f, p.c_str(), FILE_BINARY | FILE_RDWR);
  ASSERT_NE(e, nullptr);  // no FILE_CREATE: the file must exist
  EXPECT_EQ(es_get_code(e), ES_CODE_ENOENT);
  es_free(e);
  put(p, "old");
  ASSERT_EQ(file_open(&f, p.c_str(), FILE_BINARY | FILE_CREATE | FILE_RDWR), nullptr);
  EXPECT_EQ(file_close(f), nullptr);
  EXPECT_EQ(disk(p), "old");  // open always keeps the content
  // FILE_EXCL turns the open of an existing file into an error, where the same flags without it
  // have just succeeded.
  e = file_open(&f, p.c_str(), FILE_BINARY | FILE_CREATE | FILE_EXCL | FILE_RDWR);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_EEXIST);
  es_free(e);
  ASSERT_EQ(file_open(&f, p.c_str(), FILE_BINARY | FILE_CREATE | FILE_TRUNC | FILE_RDWR), nullptr);
  EXPECT_EQ(file_close(f), nullptr);
  EXPECT_EQ(disk(p), "");
}

TEST_F(WinFiles, PositionedReadsLeaveThePositionAndTruncationCuts) {
  std::string p = path("pos.bin");
  put(p, "0123456789");
  file_t *f = nullptr;
  ASSERT_EQ(file_open(&f, p.c_str(), FILE_BINARY | FILE_RDWR), nullptr);
  // The position is set to 2, away from both the start and the offset read next, so that a read
  // which moved it would be noticed by file_tell.
  ASSERT_EQ(file_seek(f, 2, 0), nullptr);
  char b[4] = {};
  // Three bytes from offset 6 of "0123456789" are "678". On a synchronous handle, a Win32 read at
  // a given offset moves the file position, so keeping it at 2 is not something the system does by
  // itself.
  EXPECT_EQ(file_syscalls()->pread(file_get_descriptor(f), b, 3, 6), 3);
  EXPECT_EQ(std::string(b, 3), "678");
  uint64_t at = 0;
  ASSERT_EQ(file_tell(f, &at), nullptr);
  EXPECT_EQ(at, 2u);
  // Offset 20 lies beyond the 10 bytes; the end of the file is a count of 0, not a negative
  // result.
  EXPECT_EQ(file_syscalls()->pread(file_get_descriptor(f), b, 3, 20), 0);  // past the end
  // file_reduce takes the number of bytes to cut from the end, so 10 less 4 leaves 6.
  // file_truncate below takes the new length instead.
  ASSERT_EQ(file_reduce(f, 4), nullptr);
  uint64_t length = 0;
  ASSERT_EQ(file_length(f, &length), nullptr);
  EXPECT_EQ(length, 6u);
  // The new length is 1, which leaves "0". Because the call also closes the object, no file_close
  // may follow.
  ASSERT_EQ(file_truncate(f, 1), nullptr);  // closes the object too
  EXPECT_EQ(disk(p), "0");
}

TEST_F(WinFiles, ALockThroughOneHandleIsBusyThroughAnother) {
  std::string p = path("lock.bin");
  put(p, "x");
  file_t *a = nullptr, *b = nullptr;
  // Two separate opens in one process are enough, since Win32 holds a lock for the handle that
  // took it and denies it to another handle, even in the same process.
  ASSERT_EQ(file_open(&a, p.c_str(), FILE_BINARY | FILE_RDWR), nullptr);
  ASSERT_EQ(file_open(&b, p.c_str(), FILE_BINARY | FILE_RDWR), nullptr);
  int state = -1;
  ASSERT_EQ(file_lock(a, &state), nullptr);
  EXPECT_EQ(state, 0);
  // A busy lock is not an error: the call returns null and puts 1 into state, while 0 means the
  // lock was granted. A caller must look at both results before relying on the lock.
  ASSERT_EQ(file_lock(b, &state), nullptr);
  EXPECT_EQ(state, 1);
  ASSERT_EQ(file_unlock(a), nullptr);
  // The handle that was turned away gets the lock on a new attempt once the holder has let go; the
  // earlier busy answer left nothing behind that blocks it.
  ASSERT_EQ(file_lock(b, &state), nullptr);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(file_unlock(b), nullptr);
  EXPECT_EQ(file_close(a), nullptr);
  EXPECT_EQ(file_close(b), nullptr);
}

TEST_F(WinFiles, RenameReplacesAnExistingTarget) {
  std::string from = path("from.txt"), to = path("to.txt");
  put(from, "new");
  put(to, "old");
  // A plain MoveFile fails when the target exists, so this shows the POSIX behaviour: the old
  // content is replaced and the source name is gone.
  ASSERT_EQ(file_rename(from.data(), from.size(), to.data(), to.size(), FT_K_FILE), nullptr);
  EXPECT_EQ(disk(to), "new");
  EXPECT_EQ(disk(from), "<missing>");
}

TEST_F(WinFiles, DirectoryReaderSkipsDotsAndTellsFoldersFromFiles) {
  put(path("plain.txt"), "x");
  std::string sub = path("sub");
  ASSERT_EQ(file_create_kind(sub.data(), sub.size(), FT_K_DIRECTORY), nullptr);
  // The same folder is opened twice, once ending in a backslash and once in a forward slash; both
  // must be accepted and list the same entries.
  for (const std::string &d : {dir_, dir_.substr(0, dir_.size() - 1) + "/"}) {
    dirread_t *r = dirread_new();
    ASSERT_EQ(dirread_open(r, d.data(), d.size()), nullptr);
    std::vector<std::pair<std::string, int>> seen;
    for (;;) {
      rope_t *name = rope_create_str("");
      bool end = false;
      uint8_t kind = 0;
      // The end is reported through the flag with a null error, and that round brings no entry, so
      // name and kind are used only while end is false.
      ASSERT_EQ(dirread_next(r, name, &end, false, &kind), nullptr);
      if (!end) seen.emplace_back(rope_str(name), kind);
      rope_destroy(name);
      if (end) break;
    }
    // The order in which a file system lists entries is not fixed, so both sides are compared
    // sorted.
    std::sort(seen.begin(), seen.end());
    // Kind 2 is the file and 1 the folder. A "." or ".." let through by the reader would appear as
    // an extra pair and break the comparison.
    std::vector<std::pair<std::string, int>> want = {{"plain.txt", 2}, {"sub", 1}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(dirread_close_dir(r), nullptr);
    dirread_free(r);
  }
  // Without a final separator the open is refused with a message that names the rule. The reader
  // was never opened, so it is freed without a close.
  std::string bad = dir_.substr(0, dir_.size() - 1);
  dirread_t *r = dirread_new();
  error_stack_t *e = dirread_open(r, bad.data(), bad.size());
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find("does not end with a \\"), std::string::npos);
  es_free(e);
  dirread_free(r);
}

TEST_F(WinFiles, DirectoryPresenceAndCreationOfAPath) {
  std::string file = path("f.txt");
  put(file, "x");
  struct {
    std::string p;
    int exists;
    int32_t code;  // 0: no error
  } cases[] = {
      {dir_, 1, 0},
      {path("missing"), 0, 0},
      {file, 0, ES_CODE_EINVAL},  // exists, not a directory
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.p);
    // Starting from -1 shows a result that was never set. A plain file gives 0 just like a missing
    // name, and only the error code tells the two apart.
    int exists = -1;
    error_stack_t *e = file_dir_exists(c.p.c_str(), &exists);
    EXPECT_EQ(e == nullptr ? 0 : es_get_code(e), c.code);
    es_free(e);
    EXPECT_EQ(exists, c.exists);
  }
  // None of the three levels exists yet, and the separators are mixed, so the call must create a,
  // then b, then c, and must split at both kinds of slash.
  rope_t *deep = rope_create_str((dir_ + "a\\b/c").c_str());
  ASSERT_EQ(file_create_dir_path(deep), nullptr);
  EXPECT_TRUE(file_dir_probe((dir_ + "a\\b\\c").c_str()));
  EXPECT_EQ(file_create_dir_path(deep), nullptr);  // already there
  rope_destroy(deep);
  // A UNC name without its share has no root to build under.
  rope_t *lonely = rope_create_str("\\\\lonely");
  error_stack_t *e = file_create_dir_path(lonely);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find("Invalid directory specification \""),
            std::string::npos) << es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  rope_destroy(lonely);
}

TEST_F(WinFiles, NamesThatDifferInCaseAreTheSameFile) {
  struct {
    const char *a, *b;
    int same;
  } cases[] = {{"C:\\Dir\\File.TXT", "c:\\dir\\file.txt", 1}, {"C:\\a", "C:\\b", 0}};
  // The test creates none of these files, yet file_same must answer without an error, so two names
  // can be compared whether or not anything bears them.
  for (const auto &c : cases) {
    int same = -1;
    EXPECT_EQ(file_same(c.a, c.b, &same), nullptr);
    EXPECT_EQ(same, c.same) << c.a << " " << c.b;
  }
}

TEST_F(WinFiles, TimesAreNanosecondsSince1970) {
  std::string p = path("t.bin");
  put(p, "x");
  // SetFileTime needs a handle with the right to write attributes, which GENERIC_WRITE includes.
  HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 00:00:01 on 1 January 1970, in 100 ns units since 1601.
  ULONGLONG t = 116444736000000000ull + 10000000ull;
  // FILETIME holds the 64-bit count as two halves, low one first; the cast to DWORD keeps the low
  // 32 bits.
  FILETIME ft = {DWORD(t), DWORD(t >> 32)};
  ASSERT_TRUE(SetFileTime(h, &ft, &ft, &ft));
  CloseHandle(h);
  uint64_t created = 0, modified = 0, accessed = 0;
  ASSERT_TRUE(file_times(p.c_str(), true, &created, &modified, &accessed));
  // The stored time is 10,000,000 units past the start of 1970, and at 100 ns each that makes
  // 1,000,000,000 ns. An answer still counted from 1601 would be far larger.
  EXPECT_EQ(created, 1000000000u);
  EXPECT_EQ(modified, 1000000000u);
  EXPECT_FALSE(file_times(path("none").c_str(), true, &created, nullptr, nullptr));
}

TEST_F(WinFiles, VolumeInformationOfAFolder) {
  fs_info_t info;
  fs_info_init(&info);
  ASSERT_TRUE(fs_info_path(&info, dir_.c_str()));
  EXPECT_EQ(info.valid, 1);
  EXPECT_GT(info.block_size, 0u);
  // Nothing named x was created, so the comparison must also work for a name that does not exist
  // yet, as when a file is about to be made there.
  EXPECT_TRUE(fs_info_same_path(&info, path("x").c_str()));
  uint64_t bytes = 0;
  // The number of free bytes changes from run to run, so only the success of the call is checked.
  EXPECT_EQ(fs_space_available(dir_.c_str(), &bytes), nullptr);
  error_stack_t *e = fs_space_available(path("missing").c_str(), &bytes);
  EXPECT_NE(e, nullptr);
  es_free(e);
}

TEST_F(WinFiles, CheckedOpenRefusesBadFlagsBeforeTheDisk) {
  const struct {
    uint32_t flags;
    const char *assertion;  // null: none
    bool opens;
  } cases[] = {
      {FILE_RDWR | FILE_CREATE | FILE_BINARY, nullptr, true},
      {FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_TEXT, nullptr, true},
      {FILE_RDONLY | FILE_BINARY, nullptr, false},  // missing, not created
      {FILE_RDWR | FILE_EXCL | FILE_BINARY, "Don't use FILE_EXCL without FILE_CREATE.", false},
      {FILE_RDWR | FILE_CREATE | FILE_TEXT | FILE_BINARY,
       "Must specify either FILE_TEXT or FILE_BINARY.", false},
      {FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_EXCL | FILE_BINARY,
       "Don't use FILE_TRUNC with FILE_EXCL.", false},
  };
  int i = 0;
  for (const auto &c : cases) {
    // Each row gets a new name, checked0, checked1 and so on. A file made by one row would
    // otherwise let the read-only row open something.
    const std::string p = path(("checked" + std::to_string(i++)).c_str());
    // The capture has to exist before the open so that it can collect the assertion the call
    // raises.
    core_capture capture;
    file_t *f = nullptr;
    error_stack_t *e = file_open_checked(&f, p.c_str(), c.flags);
    EXPECT_EQ(f != nullptr, c.opens) << std::hex << c.flags;
    EXPECT_EQ(e == nullptr, c.opens) << std::hex << c.flags;
    if (c.assertion) {
      EXPECT_TRUE(capture.asserted(c.assertion)) << c.assertion;
    } else {
      // A missing file is an ordinary error that the caller receives, without a log line; an
      // assertion is kept for flags that contradict each other.
      EXPECT_TRUE(capture.lines().empty()) << std::hex << c.flags;
    }
    if (f) {
      EXPECT_EQ(file_close(f), nullptr);
    }
    es_free(e);
    // Two of the refused rows include FILE_CREATE with FILE_RDWR in a bad combination, and even
    // there no file may appear: the flags are judged before anything is created.
    EXPECT_EQ(disk(p) != "<missing>", c.opens) << std::hex << c.flags;
  }
}

TEST_F(WinFiles, TheWorkingFolderEndsWithOneBackslash) {
  // The working folder belongs to the whole process, so it is remembered here and put back after
  // the loop; later tests would otherwise run from C:\.
  char saved[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(sizeof saved, saved), 0u);
  ASSERT_TRUE(CreateDirectoryA(path("sub").c_str(), nullptr));
  const struct {
    std::string folder;
    std::string expected;
  } cases[] = {{dir_, dir_}, {path("sub"), path("sub\\")}, {"C:\\", "C:\\"}};
  // Win32 reports an ordinary folder without a final backslash but a drive root with one, so the
  // result must gain a backslash in the first two rows and must not gain a second in the last.
  for (const auto &c : cases) {
    ASSERT_TRUE(SetCurrentDirectoryA(c.folder.c_str())) << c.folder;
    rope_t *r = rope_create_str("");
    EXPECT_EQ(pathname_current_dir(r), 1);
    // Windows paths ignore case, and the system may report a folder in another case than the one
    // used to set it.
    EXPECT_STRCASEEQ(rope_str(r), c.expected.c_str());
    rope_destroy(r);
  }
  SetCurrentDirectoryA(saved);
  core_capture capture;
  rope_t *r = rope_create_str("x");
  // A rope that already holds text is refused, not appended to: the result is 0, an assertion is
  // raised and the "x" stays.
  EXPECT_EQ(pathname_current_dir(r), 0);
  EXPECT_TRUE(capture.asserted("Argument rope is not empty."));
  EXPECT_STREQ(rope_str(r), "x");
  rope_destroy(r);
}

TEST_F(WinFiles, SystemCallWrappers) {
  // Kinds 1 to 7; 258 would pass as 2 if it were narrowed before the check.
  const struct {
    uint32_t kind;
    bool valid;
  } kinds[] = {{0, false}, {1, true}, {2, true}, {5, true}, {7, true},
               {8, false}, {258, false}, {0xFFFFFFFFu, false}};
  for (const auto &k : kinds) EXPECT_EQ(rs_sys_file_type_valid(k.kind), k.valid) << k.kind;

  put(path("here"), "x");
  const struct {
    std::string p;
    bool ok;
  } stats[] = {{path("here"), true}, {dir_, true}, {path("missing"), false},
               {path("missing\\deeper"), false}};
  // dir_ is passed with its final backslash and must still count as present. The last row fails
  // one level earlier than the third, at a missing folder, and gives the same answer.
  for (const auto &s : stats) EXPECT_EQ(rs_sys_stat_ok(s.p.c_str()), s.ok) << s.p;

  const std::string made = path("made");
  HANDLE h = rs_sys_create_file(made.c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "ab", 2, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(disk(made), "ab");
  h = rs_sys_create_file(made.c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  // The wrapper must leave Win32's last error intact, as callers find the reason there. For a
  // file, CREATE_NEW reports ERROR_FILE_EXISTS, not the ERROR_ALREADY_EXISTS that CreateDirectory
  // gives.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
}

// The confined open of a name under a directory: what lies below the
// directory is walked without following a link, and only a regular file
// with one name opens.
TEST_F(WinFiles, ConfinedOpensRefuseWhatLeavesTheDirectoryOrIsNoPlainFile) {
  const std::string root = dir_.substr(0, dir_.size() - 1);
  ASSERT_TRUE(CreateDirectoryA(path("sub").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(path("sub\\deep").c_str(), nullptr));
  put(path("sub\\deep\\f"), "deep bytes");
  put(path("top"), "top bytes");
  put(path("twice"), "two names");
  // After this call the file has two names and neither is the original, so both "twice" and
  // "sub/other" must be refused.
  ASSERT_TRUE(CreateHardLinkA(path("sub\\other").c_str(), path("twice").c_str(), nullptr));
  // Links need a privilege on Windows, and wine answers the call without
  // making one: where no link is there, its case is left out.
  auto is_link = [this](const char *name) {
    // GetFileAttributes describes the link itself, not its target, so the reparse bit tells
    // whether a link was really made.
    DWORD a = GetFileAttributesA(path(name).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  CreateSymbolicLinkA(path("flink").c_str(), path("top").c_str(), 0);
  CreateSymbolicLinkA(path("dlink").c_str(), path("sub").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
  const bool file_link = is_link("flink"), dir_link = is_link("dlink");
  // A positive code must match exactly, while -1 accepts any code except ES_CODE_INVALID_ARGUMENT.
  // That keeps a refused name distinct from a failed system call. "sub/../top" would resolve to a
  // file inside the directory and is refused all the same: dot components are rejected, not worked
  // out.
  struct Case {
    const char *name;
    int code;  // 0: opens and reads `bytes`
    const char *bytes;
    bool needs_link;
  } cases[] = {
      {"top", 0, "top bytes", false},
      {"sub/deep/f", 0, "deep bytes", false},
      {"../top", 8, nullptr, false},
      {"sub/../top", 8, nullptr, false},
      {"sub/./deep/f", 8, nullptr, false},
      {"sub//deep/f", 8, nullptr, false},
      {"sub\\deep\\f", 8, nullptr, false},       // a Windows separator inside a component
      {"sub/deep\\..\\..\\top", 8, nullptr, false},
      {"top:stream", 8, nullptr, false},          // a stream of the file
      {"sub/deep", 8, nullptr, false},            // a directory
      {"sub/deep/f/x", 8, nullptr, false},        // a file on the path
      {"twice", 8, nullptr, false},               // a hard link
      {"sub/other", 8, nullptr, false},
      {"flink", 8, nullptr, true},
      {"dlink/deep/f", 8, nullptr, true},
      {"missing/f", -1, nullptr, false},          // a system error, not a refusal
      {"sub/missing", -1, nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_link && !(std::string(c.name) == "flink" ? file_link : dir_link)) continue;
    // The root keeps its own backslashes and only the part after it is joined with forward
    // slashes. A backslash is thus accepted in the directory's name but not in the part below it.
    const std::string name = root + "/" + c.name;
    file_t *f = nullptr;
    error_stack_t *es = file_open_beneath(&f, root.c_str(), name.c_str(), FILE_RDONLY | FILE_BINARY);
    if (c.code == 0) {
      ASSERT_EQ(es, nullptr) << es_text(es, ES_LAYOUT_LINE);
      // The read is given one byte less than the buffer, which leaves a zero at the end.
      char buf[64] = {};
      uint64_t got = 0;
      EXPECT_EQ(file_read(f, buf, sizeof buf - 1, &got), nullptr);
      EXPECT_EQ(std::string(buf, got), c.bytes);
      es_free(file_close(f));
      continue;
    }
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(f, nullptr);
    if (c.code > 0) EXPECT_EQ(es_get_code(es), c.code) << es_text(es, ES_LAYOUT_LINE);
    else EXPECT_NE(es_get_code(es), ES_CODE_INVALID_ARGUMENT) << es_text(es, ES_LAYOUT_LINE);
    es_free(es);
  }
  // A write creates a new file below the directory, and one that is there
  // is written over in place.
  for (const char *name : {"sub/new", "top"}) {
    SCOPED_TRACE(name);
    const std::string full = root + "/" + name;
    file_t *f = nullptr;
    error_stack_t *es =
        file_open_beneath(&f, root.c_str(), full.c_str(), FILE_WRONLY | FILE_CREATE | FILE_BINARY);
    ASSERT_EQ(es, nullptr) << es_text(es, ES_LAYOUT_LINE);
    int64_t written = 0;
    EXPECT_EQ(file_write(f, "written", 7, &written), nullptr);
    EXPECT_EQ(written, 7);
    es_free(file_close(f));
    std::string native = full;
    std::replace(native.begin(), native.end(), '/', '\\');
    // Only 7 bytes are compared because no FILE_TRUNC is passed: "top bytes" has 9, so writing
    // "written" over it in place leaves "writtenes".
    EXPECT_EQ(disk(native).substr(0, 7), "written");
  }
}

TEST(WinProcess, WineIsAnNtSystem) { EXPECT_TRUE(ms_is_windows_nt()); }

TEST(WinProcess, EnvironmentGroupsAndIds) {
  // Win32 keeps a variable with an empty value distinct from one that is not set, but ms_getenv
  // answers false for both.
  SetEnvironmentVariableA("QIO_EMPTY", "");
  SetEnvironmentVariableA("QIO_SET", "value");
  struct {
    const char *name;
    bool set;
  } env[] = {{"QIO_EMPTY", false}, {"QIO_SET", true}, {"QIO_NEVER_SET", false}};
  for (const auto &c : env) {
    rope_t *r = rope_create_str("");
    EXPECT_EQ(ms_getenv(c.name, r), c.set) << c.name;
    rope_destroy(r);
  }
  struct {
    const char *name;
    int64_t id;
  } groups[] = {{"#70000", -1}, {"#12", 12}, {"#x", -1}, {"staff", 0},
                 {"#", -1},      {"#65535", 65535}, {"#65536", -1}};
  // A name starting with # must go on with a number of at most 65535: "#65535" gives 65535, while
  // "#65536", "#x" and a bare "#" give -1. A name without the # gives 0, so 0 does not mean a
  // failure.
  for (const auto &c : groups) EXPECT_EQ(ms_group_id(c.name), c.id) << c.name;
  EXPECT_EQ(ms_getpid(), pid_t(GetCurrentProcessId()));
  EXPECT_TRUE(ms_process_alive(ms_getpid()));
}

TEST(WinRegistry, RootKeysHaveTheirNames) {
  struct {
    HKEY key;
    const char *name;
  } cases[] = {{HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
               {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
               {HKEY_PERFORMANCE_NLSTEXT, "HKEY_PERFORMANCE_NLSTEXT"},
               {reinterpret_cast<HKEY>(uintptr_t(0x1234)), "Unknown"}};
  // A handle that is none of the predefined roots still yields a printable text, so the result can
  // go straight into a message.
  for (const auto &c : cases) EXPECT_STREQ(registry_root_name(c.key), c.name);
}

// What the registry holds under key, value name, read by Win32 itself.
std::pair<DWORD, std::string> reg_value(HKEY root, const std::string &key, const char *name) {
  HKEY k = nullptr;
  // Type 0 goes with both failure markers, and no expectation here uses that type, so a missing
  // key or value can't pass for a real one.
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return {0, "<no key>"};
  // A value longer than 512 bytes makes the query fail and would be reported as "<no value>".
  char data[512];
  DWORD type = 0, size = sizeof data;
  LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(data), &size);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return {0, "<no value>"};
  return {type, std::string(data, size)};
}

TEST(WinRegistry, ASetValueReplacesOneOfAnotherType) {
  std::string key = "Software\\OrvikTest-" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(registry_set_dword(HKEY_CURRENT_USER, key.c_str(), "v", 7), nullptr);
  // A DWORD is stored low byte first, so 7 reads back as 07 00 00 00. The length of 4 is given
  // because the zeros would otherwise end the string after one byte.
  EXPECT_EQ(reg_value(HKEY_CURRENT_USER, key, "v"), std::make_pair(DWORD(REG_DWORD), std::string("\x07\0\0\0", 4)));
  ASSERT_EQ(registry_set_string(HKEY_CURRENT_USER, key.c_str(), "v", "text"), nullptr);
  // The value name is the same, so both type and bytes must have been replaced. Five bytes are
  // expected because the stored string includes its closing zero.
  EXPECT_EQ(reg_value(HKEY_CURRENT_USER, key, "v"), std::make_pair(DWORD(REG_SZ), std::string("text", 5)));
  EXPECT_EQ(registry_delete_key(HKEY_CURRENT_USER, key.c_str()), nullptr);
  error_stack_t *e = registry_delete_key(HKEY_CURRENT_USER, key.c_str());
  ASSERT_NE(e, nullptr);  // gone already
  EXPECT_EQ(es_get_code(e), ES_CODE_ENOENT);
  EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find("HKEY_CURRENT_USER\\" + key), std::string::npos);
  es_free(e);
}

TEST(WinRegistry, ANamedLogRegistersItsEventSource) {
  std::string name = "orvik-test-" + std::to_string(GetCurrentProcessId());
  char key[256];
  ASSERT_TRUE(registry_event_source_key(name.c_str(), key));
  // Creating the log is what writes the event source under HKEY_LOCAL_MACHINE, so the process
  // needs the right to write there.
  log_t *log = log_new(nullptr, name.c_str(), nullptr);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(reg_value(HKEY_LOCAL_MACHINE, key, "EventMessageFile").second,
            std::string("%SystemRoot%\\System32\\netmsg.dll", 33));
  // The value 7 is the sum of the Win32 event types error (1), warning (2) and information (4).
  EXPECT_EQ(reg_value(HKEY_LOCAL_MACHINE, key, "TypesSupported"),
            std::make_pair(DWORD(REG_DWORD), std::string("\x07\0\0\0", 4)));
  log_destroy(log);
  // Destroying the log leaves the key in the registry, which is why the test has to remove it and
  // why the deletion succeeds.
  EXPECT_EQ(registry_delete_key(HKEY_LOCAL_MACHINE, key), nullptr);
  // A name too long for the key is no source, and still a log.
  std::string long_name(300, 'x');
  EXPECT_FALSE(registry_event_source_key(long_name.c_str(), key));
  log = log_new(nullptr, long_name.c_str(), nullptr);
  ASSERT_NE(log, nullptr);
  log_destroy(log);
}

}  // namespace
