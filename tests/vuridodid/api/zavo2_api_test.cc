// The zavo2 frame: every code's text and unknown codes, the internal code
// map, the flag check's order and masks, the refusals before initialise,
// initialise and finalise twice, and the debug trace (ENTER and RETURN
// lines, none for refused entries or the untraced calls, mode 0600, no
// symlink followed, bad paths ignored).
#include "vuridodid/api/zavo2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vuridodid/api/zavo2_int.h"
#include "zavo2_test_util.h"

namespace {

// Gives the whole file as one string. A file that cannot be opened gives an empty string, so a
// missing trace later appears as having no lines.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newlines are dropped, and a newline at the end of the text adds no empty last line: "a\nb\n"
// gives two entries.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Sets the trace variable for one scope.
struct trace_to {
  // Replaces a value already set. setenv copies the string, so the path passed in may be a
  // temporary.
  explicit trace_to(const std::string &path) { setenv("ZAVO2_API_DEBUG_FILE", path.c_str(), 1); }
  // Removes the variable for the whole process, so later tests start without a trace unless they
  // set their own.
  ~trace_to() { unsetenv("ZAVO2_API_DEBUG_FILE"); }
};

// Texts are not unique: six codes read "File Input/Output error" and three "ZAVO Input/Output
// error". Each code therefore has its own row, and a failure prints the code in hex, since the
// text alone would not tell which row broke.
TEST(Zavo2ErrorString, EveryCodeAndUnknownCodes) {
  struct row_t {
    uint32_t code;
    const char *text;
  };
  // The last row is one below the code for "Invalid argument", so the lookup must match exactly
  // and not fall to the nearest entry.
  const row_t rows[] = {
      {0x00000000, "Success"},
      {0x007BB498, "Network error"},
      {0x00A8F065, "General error"},
      {0x00DE7404, "Multiple concurrent access detected"},
      {0x014BC843, "Invalid session"},
      {0x014E34CD, "Out of disk space accessing file"},
      {0x014E7ACA, "ZAVO out of disk space"},
      {0x06E4BEE8, "ZAVO out of disk space"},
      {0x0161E59C, "Operation timed out."},
      {0x01C164DE, "ZAVO Input/Output error"},
      {0x023323C4, "ZAVO Input/Output error"},
      {0x0AA9A7B7, "ZAVO Input/Output error"},
      {0x026D62D7, "Out of resources"},
      {0x02D21900, "Network busy"},
      {0x02E44D64, "ZAVO version too old"},
      {0x033CA7FB, "Operation is temporarily unavailable."},
      {0x03570080, "ZAVO is full"},
      {0x03A03F04, "Handle is closed."},
      {0x03B89EE8, "ZAVO version too new"},
      {0x03BDFF60, "Feature unsupported"},
      {0x03FB942F, "ZAVO corrupt"},
      {0x04961EBC, "Hardware error"},
      {0x056D2D9F, "ZAVO not found"},
      {0x057D17F2, "Attempt to replicate beyond end of file."},
      {0x057F5281, "Initialization failure"},
      {0x06806CA1, "File Input/Output error"},
      {0x07203E55, "File Input/Output error"},
      {0x09724406, "File Input/Output error"},
      {0x09AEDF10, "File Input/Output error"},
      {0x0ACF4461, "File Input/Output error"},
      {0x0E8EBF0D, "File Input/Output error"},
      {0x06A4AE82, "Network connection rejected"},
      {0x06CA3268, "Operation in error"},
      {0x0752D529, "Data corruption detected"},
      {0x0762569F, "Invalid security method"},
      {0x07B500FA, "Network protocol error"},
      {0x0822435E, "Bad directory specification"},
      {0x08262B8D, "Data in shared memory buffer changed while being stored."},
      {0x088447AB, "Operation already started"},
      {0x08853DB5, "Invalid argument"},
      {0x0899674A, "Previous internal error"},
      {0x093CA3D7, "Handle is not connected"},
      {0x096AF4AD, "File changed while being read."},
      {0x096C29AB, "Invalid network password"},
      {0x09B96A8A, "Handle is still connected"},
      {0x09D80EF8, "Error loading dynamically linked library"},
      {0x09E7552D, "Operation cancelled"},
      {0x0A1C21E6, "API not initialized"},
      {0x0A6CA85F, "Invalid tag format"},
      {0x0ABBFB4B, "Already called"},
      {0x0B03481D, "Handles still allocated"},
      {0x0B315FAF, "Matched or newly stored BLOB data is corrupt."},
      {0x0B7AB478, "Location exists"},
      {0x0B81B927, "Invalid network argument"},
      {0x0C18A87D, "Hash collision detected"},
      {0x0C59ABCF, "ZAVO open error"},
      {0x0CCCB381, "Virtual server disabled"},
      {0x0CFA5328, "Location not found"},
      {0x0D361465, "Operation not started"},
      {0x0DA39414, "Bad settings"},
      {0x0DAB673F, "Busy"},
      {0x0DC3899C, "Operation currently in use"},
      {0x0E80B2B3, "BLOB not found"},
      {0x0E89ADA3, "Bad schema file"},
      {0x0EDDBF1F, "Session error"},
      {0x0EF751E4, "Internal error"},
      {0x0F561F5C, "Parsed blocklets lost"},
      {0x0F595427, "Invalid handle"},
      {0x0F9A52B2, "API already initialized"},
      {0x0FE07465, "Out of memory"},
      // Unknown codes, the unmapped-code value among them.
      {0x0D9DB649, "Unknown error"},
      {0x00000001, "Unknown error"},
      {0x0FFFFFFF, "Unknown error"},
      {0x10000000, "Unknown error"},
      {0xFFFFFFFF, "Unknown error"},
      {0x08853DB4, "Unknown error"},
  };
  for (const row_t &row : rows) EXPECT_STREQ(zavo2_error_string(row.code), row.text) << std::hex << row.code;
}

// Many internal codes fold into one API code: 1, 10000 and 50009 all become the internal error, so
// the map cannot be turned round. Internal code 13 counts as success, just like 0.
TEST(Zavo2ErrorMap, InternalCodesToApiCodes) {
  struct row_t {
    int32_t internal;
    uint32_t code;
  };
  // The mapped codes lie in three groups, ending at 17, 10033 and 50011. The values 18, 9999,
  // 10034, 49999 and 50012 probe just outside them, and 10030 is a hole inside the second group.
  const row_t rows[] = {
      {0, 0}, {13, 0}, {1, 0x0EF751E4}, {10000, 0x0EF751E4}, {50009, 0x0EF751E4},
      {2, 0x0B7AB478}, {50006, 0x0B7AB478}, {3, 0x0CFA5328}, {50005, 0x0CFA5328},
      {4, 0x0822435E}, {5, 0x0E80B2B3}, {6, 0x0752D529}, {7, 0x03BDFF60}, {50008, 0x03BDFF60},
      {8, 0x08853DB5}, {50002, 0x08853DB5}, {50003, 0x08853DB5}, {9, 0x0DA39414},
      {10, 0x0DA39414}, {10011, 0x0DA39414}, {10033, 0x0DA39414}, {11, 0x07203E55},
      {12, 0x0C18A87D}, {14, 0x096AF4AD}, {15, 0x057D17F2}, {16, 0x08262B8D}, {17, 0x033CA7FB},
      {10001, 0x03FB942F}, {10002, 0x00DE7404}, {10003, 0x056D2D9F}, {10004, 0x03B89EE8},
      {10005, 0x02E44D64}, {10006, 0x026D62D7}, {10009, 0x026D62D7}, {10013, 0x026D62D7},
      {50010, 0x026D62D7}, {10007, 0x023323C4}, {10008, 0x0FE07465}, {10010, 0x0EDDBF1F},
      {10012, 0x0A6CA85F}, {10018, 0x0A6CA85F}, {10014, 0x06E4BEE8}, {50007, 0x06E4BEE8},
      {10015, 0x014E34CD}, {10016, 0x03570080}, {10017, 0x09E7552D}, {10019, 0x0DAB673F},
      {10020, 0x04961EBC}, {10021, 0x007BB498}, {10029, 0x007BB498}, {50004, 0x007BB498},
      {10022, 0x07B500FA}, {10031, 0x07B500FA}, {10023, 0x02D21900}, {10024, 0x06A4AE82},
      {10025, 0x0CCCB381}, {10026, 0x0B81B927}, {10027, 0x096C29AB}, {10028, 0x0762569F},
      {10032, 0x0161E59C}, {50000, 0x00A8F065}, {50011, 0x00A8F065}, {50001, 0x09D80EF8},
      // Unmapped: the gaps and the edges of the ranges, the generic -1.
      {-1, 0x0D9DB649}, {18, 0x0D9DB649}, {9999, 0x0D9DB649}, {10030, 0x0D9DB649},
      {10034, 0x0D9DB649}, {49999, 0x0D9DB649}, {50012, 0x0D9DB649}, {251, 0x0D9DB649},
  };
  for (const row_t &row : rows)
    EXPECT_EQ(zavo2_error_from_internal_code(row.internal), row.code) << row.internal;
}

// The pair rules are checked first, whatever the mask allows, and only then are the remaining
// flags compared with the mask. Every refusal has the same code, so the text is what shows which
// rule was applied.
TEST(Zavo2Flags, CombinationsComeBeforeTheMask) {
  struct row_t {
    uint64_t flags, allowed;
    uint32_t code;
    const char *text;
  };
  // The offending bits are the flags without the allowed ones: 0x10040 against the connect mask
  // prints 0x00000040, because 0x10000 is allowed there. The number has at least eight hex digits
  // and grows for high bits. In the row with & ~0x2ull, bit 0x2 is removed because together with
  // 0x1 it would be refused as a pair.
  const row_t rows[] = {
      {0x3, ZAVO2_MASK_STORE_START, ZAVO2_E_INVALID_ARGUMENT,
       "f() failed: ZAVO2_FLAG_COLOCATED and ZAVO2_FLAG_BNP can not be specified together."},
      {0x30, ZAVO2_MASK_OPEN, ZAVO2_E_INVALID_ARGUMENT,
       "f() failed: ZAVO2_FLAG_FOREGROUND and ZAVO2_FLAG_BACKGROUND can not be specified together."},
      {0x101, ZAVO2_MASK_STORE_START, ZAVO2_E_INVALID_ARGUMENT,
       "f() failed: ZAVO2_FLAG_BNP and ZAVO2_FLAG_SKIP_DEDUPLICATION can not be specified together."},
      {ZAVO2_FLAG_FILTER_RANDOM, ZAVO2_MASK_STORE_START, ZAVO2_E_INVALID_ARGUMENT,
       "f() failed: ZAVO2_FLAG_FILTER_RANDOM must be specified with ZAVO2_FLAG_FILTER_METADATA."},
      // A combination is refused even where neither bit is allowed.
      {0x3, 0, ZAVO2_E_INVALID_ARGUMENT,
       "f() failed: ZAVO2_FLAG_COLOCATED and ZAVO2_FLAG_BNP can not be specified together."},
      {ZAVO2_FLAG_FILTER_RANDOM | ZAVO2_FLAG_FILTER_METADATA, ZAVO2_MASK_STORE_START, 0, ""},
      {0x40, ZAVO2_MASK_OPEN, ZAVO2_E_INVALID_ARGUMENT,
       "f() failed: Invalid flag encountered '0x00000040'."},
      // Only the offending bits are printed.
      {0x10040, ZAVO2_MASK_CONNECT, ZAVO2_E_INVALID_ARGUMENT,
       "f() failed: Invalid flag encountered '0x00000040'."},
      {ZAVO2_FLAG_IMMUNITY | 0x1, ZAVO2_MASK_STORE_BUFFER_TAG, ZAVO2_E_INVALID_ARGUMENT,
       "f() failed: Invalid flag encountered '0x8000000000000001'."},
      {0x10800, ZAVO2_MASK_CONNECT, 0, ""},
      {0xA0000000001002C3 & ~0x2ull, ZAVO2_MASK_STORE_START, 0, ""},
      {0x4008, ZAVO2_MASK_STORE_START, ZAVO2_E_INVALID_ARGUMENT,
       "f() failed: Invalid flag encountered '0x00004008'."},
      {0x4008, ZAVO2_MASK_STORE_FILE, 0, ""},
      {0x4000000000000000, ZAVO2_MASK_RETRIEVE_FILE, 0, ""},
      {0x4000000000000000, ZAVO2_MASK_RETRIEVE_START, ZAVO2_E_INVALID_ARGUMENT,
       "f() failed: Invalid flag encountered '0x4000000000000000'."},
      {0x2000, ZAVO2_MASK_BUFFER_ATTACH_FILE, 0, ""},
      {0x1, 0, ZAVO2_E_INVALID_ARGUMENT, "f() failed: Invalid flag encountered '0x00000001'."},
  };
  for (const row_t &row : rows) {
    // Starts as null for every row, so a message cannot carry over from the row before; accepted
    // rows expect an empty text.
    char *text = nullptr;
    EXPECT_EQ(zavo2_check_flags("f", row.flags, row.allowed, &text), row.code)
        << std::hex << row.flags;
    EXPECT_EQ(zavo2_take(text), row.text) << std::hex << row.flags;
  }
}

// Runs before any initialise in this program.
TEST(Zavo2Frame, RefusedBeforeInitialiseWithoutTrace) {
  // The variable is set on purpose, so that the missing file at the end proves that refused calls
  // write nothing, not merely that tracing was off.
  trace_to trace(zavo2_scratch("before"));
  // This call and the next report a bad argument and not the missing initialise, and they give the
  // same codes once the API is initialised.
  EXPECT_EQ(zavo2_free_string(nullptr), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_register_assert_handler(nullptr, nullptr, 1), ZAVO2_E_INVALID_ARGUMENT);
  // A null handler leaves the slot free.
  EXPECT_EQ(zavo2_register_assert_handler(nullptr, nullptr, 0), 0u);
  // This call has no error code to return, so the state is reported in the string itself.
  EXPECT_STREQ(zavo2_get_version_string(), "API uninitialized");
  EXPECT_EQ(zavo2_is_initialized(), ZAVO2_E_NOT_INITIALIZED);
  char *text = nullptr;
  EXPECT_EQ(zavo2_finalize(&text), ZAVO2_E_NOT_INITIALIZED);
  EXPECT_EQ(zavo2_take(text), "zavo2_finalize() called when API uninitialized.");
  zavo2_buffer_t *buffer = nullptr;
  // The refusal is prefixed with the name of the function that was called, here and in finalise
  // above.
  EXPECT_EQ(zavo2_buffer_create(0, &buffer, &text), ZAVO2_E_NOT_INITIALIZED);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_create() called when API uninitialized.");
  EXPECT_NE(access(zavo2_scratch("before").c_str(), F_OK), 0) << "no trace for refused entries";
}

// Does nothing; the registration test only needs a non-null function to pass.
void handler(void *, uint64_t) {}

// Relies on the null registration in the test before having left the slot free.
TEST(Zavo2Frame, AssertHandlerRegistersOnce) {
  // A nonzero last argument is refused before the slot is taken, which is why the next call can
  // still succeed.
  EXPECT_EQ(zavo2_register_assert_handler(handler, nullptr, 1), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_register_assert_handler(handler, nullptr, 0), 0u);
  // Even the same handler is refused the second time; a repeated registration is not treated as a
  // harmless repeat.
  EXPECT_EQ(zavo2_register_assert_handler(handler, nullptr, 0), ZAVO2_E_ALREADY_CALLED);
}

// The two leading numbers are matched but not captured, so comparisons do not depend on them. Only
// the function name is kept.
const std::regex kEnter(R"(^[0-9]+:[0-9]+:([a-z_0-9]+)<-ENTER$)");
// The raw string needs the delimiter re because the pattern itself contains a bracket followed by
// a quote, which would end a plain raw string. The code has at least seven hex digits, so success
// is written 0000000 and 0x0F9A52B2 appears as F9A52B2.
const std::regex kReturn(R"re(^[0-9]+:[0-9]+:([a-z_0-9]+)->RETURN:"([^"]*)"\(0x([0-9A-F]{7,})\)$)re");

// Runs two full rounds of initialise and finalise under one trace file, with refused initialise
// calls in the first, then compares the whole trace. An extra, missing or reordered line makes it
// fail.
TEST(Zavo2Frame, InitialiseTwiceAndFinaliseTwice) {
  std::string path = zavo2_scratch("init");
  trace_to trace(path);
  char *text = nullptr;
  // The streamed part of an ASSERT is evaluated only on failure, so on success the text is left
  // untouched for the next check.
  ASSERT_EQ(zavo2_initialize("zavo2_api_test", &text), 0u) << zavo2_take(text);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(zavo2_is_initialized(), 0u);
  // A name of 200 characters is cut to 127 and the second call's name wins.
  std::string long_name(200, 'n');
  // The call is refused but still has a side effect: the application name is replaced, cut from
  // 200 characters to 127.
  EXPECT_EQ(zavo2_initialize(long_name.c_str(), &text), ZAVO2_E_ALREADY_INITIALIZED);
  EXPECT_EQ(zavo2_take(text), "zavo2_initialize() called when API already initialized.");
  EXPECT_EQ(std::string(zavo2_application_name()), std::string(127, 'n'));
  // A null name falls back to the default, and again the name changes although the call is
  // refused.
  EXPECT_EQ(zavo2_initialize(nullptr, &text), ZAVO2_E_ALREADY_INITIALIZED);
  zavo2_take(text);
  EXPECT_STREQ(zavo2_application_name(), "ZAVO_API");

  // The untraced calls.
  EXPECT_STREQ(zavo2_error_string(0), "Success");
  // Repeated here while the trace is in use, so that a line written by one of these calls would
  // break the comparison at the end.
  EXPECT_EQ(zavo2_free_string(nullptr), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_register_assert_handler(nullptr, nullptr, 1), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_is_initialized(), 0u);
  const char *version = zavo2_get_version_string();
  // Compares the pointers, not the texts.
  EXPECT_EQ(version, zavo2_get_version_string()) << "the same buffer every call";
  EXPECT_LE(strlen(version), 127u);
  EXPECT_GT(strlen(version), 0u);

  ASSERT_EQ(zavo2_finalize(&text), 0u) << zavo2_take(text);
  // Finalise must bring back the uninitialised state in full, since the next initialise has to
  // succeed and write its ENTER line again.
  EXPECT_EQ(zavo2_is_initialized(), ZAVO2_E_NOT_INITIALIZED);
  // Initialised again in the same process.
  ASSERT_EQ(zavo2_initialize("again", &text), 0u) << zavo2_take(text);
  ASSERT_EQ(zavo2_finalize(&text), 0u) << zavo2_take(text);

  // Read only after the last finalise. The trace must hold both rounds, six lines and then four,
  // so the second initialise has to append to the file and not start it afresh.
  std::vector<std::string> lines = lines_of(read_file(path));
  // Each line is reduced to the function name, its kind and, for a return, the text and code. A
  // line that fits neither pattern is reported as a failure and left out.
  std::vector<std::string> seen;
  for (const std::string &line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, kEnter))
      seen.push_back(m[1].str() + " ENTER");
    else if (std::regex_match(line, m, kReturn))
      seen.push_back(m[1].str() + " RETURN " + m[2].str() + " " + m[3].str());
    else
      ADD_FAILURE() << "bad trace line: " << line;
  }
  // The second and third initialise write RETURN without ENTER; the
  // untraced calls (is_initialized, get_version_string) write nothing.
  const std::vector<std::string> want = {
      "zavo2_initialize ENTER",
      "zavo2_initialize RETURN Success 0000000",
      "zavo2_initialize RETURN API already initialized F9A52B2",
      "zavo2_initialize RETURN API already initialized F9A52B2",
      "zavo2_finalize ENTER",
      "zavo2_finalize RETURN Success 0000000",
      "zavo2_initialize ENTER",
      "zavo2_initialize RETURN Success 0000000",
      "zavo2_finalize ENTER",
      "zavo2_finalize RETURN Success 0000000",
  };
  EXPECT_EQ(seen, want);
}

// Permission bits: the Windows run leaves this case out.
TEST(Zavo2Frame, TraceFileIsTheOwnersOnly) {
  std::string path = zavo2_scratch("owner");
  // Set before initialise and kept until the test ends, so that both calls are traced and the file
  // exists when it is examined.
  trace_to trace(path);
  char *text = nullptr;
  ASSERT_EQ(zavo2_initialize("zavo2_api_test", &text), 0u) << zavo2_take(text);
  ASSERT_EQ(zavo2_finalize(&text), 0u) << zavo2_take(text);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Only read and write for the owner may remain; a file
  // created with 0666 under a umask of 022 would have 0644 and fail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A trace path that is refused must not make the API fail: initialise and finalise succeed for
// every path, and only the missing files show that it was ignored.
TEST(Zavo2Frame, TraceRefusesSymlinksAndBadPaths) {
  char *text = nullptr;
  std::string target = zavo2_scratch("target");
  std::string link = zavo2_scratch("link");
  // The target does not exist, and symlink does not mind. Opening the link for creation would
  // create the target, so its absence later proves that the link was not followed.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // A name ending in a dot is one of the forms that must be ignored.
  std::string dot = zavo2_scratch("ends.");
  // Relative paths beginning with '-' are looked up from the working folder.
  ASSERT_EQ(chdir(zavo2_scratch("").c_str()), 0);
  // Covers the link, the trailing dot, a leading minus and a leading blank. The last two are
  // relative names, which is why the working folder was changed.
  for (const std::string &path : {link, dot, std::string("-minus"), std::string(" blank")}) {
    // Lives for one turn of the loop, so each path is in force for exactly one initialise and
    // finalise pair.
    trace_to trace(path);
    ASSERT_EQ(zavo2_initialize("t", &text), 0u) << zavo2_take(text);
    ASSERT_EQ(zavo2_finalize(&text), 0u) << zavo2_take(text);
  }
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "the symlink was followed";
  EXPECT_NE(access(dot.c_str(), F_OK), 0);
  // Looked up by its full scratch path, where the relative name would have landed after the change
  // of folder.
  EXPECT_NE(access(zavo2_scratch("-minus").c_str(), F_OK), 0);
  EXPECT_NE(access(zavo2_scratch(" blank").c_str(), F_OK), 0);
}

// Passes a null buffer throughout and varies only the flags. All three refusals share one code, so
// the messages show the order: pair rule, mask, then the buffer.
TEST(Zavo2Frame, FlagCheckRunsBeforeObjectChecks) {
  char *text = nullptr;
  // Needed first, because an uninitialised API refuses calls before it looks at their arguments.
  ASSERT_EQ(zavo2_initialize("t", &text), 0u) << zavo2_take(text);
  // The flags before the null buffer; a combination before the mask.
  EXPECT_EQ(zavo2_buffer_seek(nullptr, 0, 0x3, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_buffer_seek() failed: ZAVO2_FLAG_COLOCATED and ZAVO2_FLAG_BNP can not be "
            "specified together.");
  // 0x40 belongs to no forbidden pair, so it gets past the first rule and is stopped by the mask.
  EXPECT_EQ(zavo2_buffer_seek(nullptr, 0, 0x40, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_seek() failed: Invalid flag encountered '0x00000040'.");
  // Only with no flags at fault is the null buffer reached and reported.
  EXPECT_EQ(zavo2_buffer_seek(nullptr, 0, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_buffer_seek() failed: NULL buffer passed.");
  ASSERT_EQ(zavo2_finalize(&text), 0u) << zavo2_take(text);
}

}  // namespace
