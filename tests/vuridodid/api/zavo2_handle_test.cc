// zavo2 handles, credentials, sessions and tags without a server: the tag
// forms and their refusals, the parameter checks of the constructors, the
// security methods, file times, zavo2_create's settings handling and the
// object checks.
#include "vuridodid/api/zavo2.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/file_mtime.h"
#include "vuridodid/api/zavo2_int.h"
#include "zavo2_test_util.h"

namespace {

// Runs zavo2 calls in process and checks refusals by return code and message text, next to calls
// with neighbouring values that must succeed. The API hands a message back through a char **
// argument; zavo2_take copies it, frees it and nulls the pointer, so one text variable can serve a
// whole test. The API is started here, during static initialisation and before gtest runs a test;
// a failed start aborts the program. Handles are created here but not connected, and the objects a
// test makes are destroyed again in it.
const bool kStarted = zavo2_test_start();

TEST(Zavo2Tag, CreateTextAndBack) {
  ASSERT_TRUE(kStarted);
  char *text = nullptr;
  zavo2_tag_t *tag = nullptr;
  // The width limit is tried from both sides: 256 is refused here and 255 is accepted by the next
  // create.
  EXPECT_EQ(zavo2_tag_create(&tag, 256, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_tag_create() failed: Tag length too large, maximum 255 bytes, 256 requested.");
  ASSERT_EQ(zavo2_tag_create(&tag, 255, &text), 0u);
  EXPECT_EQ(tag->width, 255);
  ASSERT_EQ(zavo2_tag_destroy(tag, &text), 0u);
  EXPECT_EQ(zavo2_tag_create(nullptr, 16, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_tag_create() failed: Parameter \"p_tag\" is NULL.");

  ASSERT_EQ(zavo2_tag_create(&tag, 16, &text), 0u);
  // The cast wraps modulo 256: byte 0 is 0x0A, byte 1 is 27 or 0x1B, byte 14 is 248 or 0xF8, and
  // byte 15 is 265 - 256 = 9. The low digit takes all sixteen hex values, so both the digits and
  // the letters get printed.
  for (int i = 0; i < 16; ++i) zavo2_tag_bytes(tag)[i] = static_cast<uint8_t>(i * 17 + 10);
  char ascii[40];
  // The filler makes a byte written past the digits visible in the comparison below.
  memset(ascii, '#', sizeof ascii);
  // Sixteen bytes need two digits each, so 31 is one short and 32 is an exact fit, with no room
  // asked for a terminator.
  EXPECT_EQ(zavo2_tag_to_ascii(tag, ascii, 31, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_tag_to_ascii() failed: ASCII output buffer too short, require at least 32 bytes.");
  ASSERT_EQ(zavo2_tag_to_ascii(tag, ascii, 32, &text), 0u);
  // Reads one character more than the 32 digits. The '#' still at index 32 shows that the call
  // adds no zero byte, so a caller who wants a C string must add it.
  EXPECT_EQ(std::string(ascii, 33), "0A1B2C3D4E5F708192A3B4C5D6E7F809#") << "no terminator";

  struct row_t {
    std::string in;
    uint32_t code;
    const char *want;
  };
  // The rows cover both letter cases, a length one off on either side, and inputs of the right
  // length that hold one character which is not a hex digit.
  const row_t rows[] = {
      {"0a1b2c3d4e5f708192a3b4c5d6e7f809", 0, ""},
      {"0A1B2C3D4E5F708192A3B4C5D6E7F809", 0, ""},
      {std::string(31, '0'), ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_ascii_to_tag() failed: Input length too short, require 32 bytes."},
      {std::string(33, '0'), ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_ascii_to_tag() failed: Input length too long, require 32 bytes."},
      {std::string(31, '0') + "g", ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_ascii_to_tag() failed: Value must consist only of hexadecimal digits."},
      {std::string(30, '0') + " 1", ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_ascii_to_tag() failed: Value must consist only of hexadecimal digits."},
  };
  for (const row_t &row : rows) {
    // Each row gets a new tag, so bytes decoded by an earlier row cannot make a later comparison
    // pass.
    zavo2_tag_t *back = nullptr;
    ASSERT_EQ(zavo2_tag_create(&back, 16, &text), 0u);
    EXPECT_EQ(zavo2_ascii_to_tag(row.in.data(), static_cast<uint32_t>(row.in.size()), back, &text),
              row.code)
        << row.in;
    // Runs for accepted rows too, since zavo2_take copes with a null text and returns an empty
    // string for it.
    EXPECT_EQ(zavo2_take(text), row.want);
    if (row.code == 0) {
      // Lower and upper case must both decode to the bytes set by the i * 17 + 10 loop, which is
      // why tag is kept until the loop has ended.
      EXPECT_EQ(memcmp(zavo2_tag_bytes(back), zavo2_tag_bytes(tag), 16), 0);
    }
    zavo2_tag_destroy(back, &text);
  }
  zavo2_tag_destroy(tag, &text);
}

TEST(Zavo2Handle, ConstructorRefusals) {
  char *text = nullptr;
  zavo2_handle_t *h = nullptr;
  zavo2_credential_t *c = nullptr;
  // This one credential is shared by the rows that need a valid one, so it must outlive the loop
  // over them.
  ASSERT_EQ(zavo2_credential_create_password(ZAVO2_SECURITY_SHA_AES, "pw", 0, &c, &text), 0u);
  struct row_t {
    uint32_t code;
    const char *want;
    // The lambdas below capture nothing and so convert to this plain function pointer. Rows that
    // need no credential leave that parameter unnamed to keep the common signature.
    uint32_t (*call)(zavo2_credential_t *, zavo2_handle_t **, char **);
  };
  const row_t rows[] = {
      {ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_handle_create_remote_with_credential() failed: Parameter \"servername\" is NULL.",
       [](zavo2_credential_t *c, zavo2_handle_t **h, char **t) {
         return zavo2_handle_create_remote_with_credential(nullptr, 1062, 60, "d", c, 0, h, t);
       }},
      {ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_handle_create_remote_with_credential() failed: Parameter \"serverid\" is NULL.",
       [](zavo2_credential_t *c, zavo2_handle_t **h, char **t) {
         return zavo2_handle_create_remote_with_credential("s", 1062, 60, nullptr, c, 0, h, t);
       }},
      {ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_handle_create_remote_with_credential() failed: Parameter \"credential\" is NULL.",
       [](zavo2_credential_t *, zavo2_handle_t **h, char **t) {
         return zavo2_handle_create_remote_with_credential("s", 1062, 60, "d", nullptr, 0, h, t);
       }},
      {ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_handle_create_remote_with_credential() failed: Invalid flag encountered '0x00000001'.",
       [](zavo2_credential_t *c, zavo2_handle_t **h, char **t) {
         // The last number before the output pointer is the flags argument; the refused bit comes
         // back in the message as eight hex digits.
         return zavo2_handle_create_remote_with_credential("s", 1062, 60, "d", c, 1, h, t);
       }},
      {ZAVO2_E_INVALID_ARGUMENT, "zavo2_handle_create_remote() failed: Unsupported security method.",
       [](zavo2_credential_t *, zavo2_handle_t **h, char **t) {
         // A method that has a constant but is not usable here is told apart from the unknown
         // number 7 in the next row: the two messages differ although the code is the same.
         return zavo2_handle_create_remote("s", 1062, 60, ZAVO2_SECURITY_TLS_SHA256_AES256, "d",
                                           "pw", 0, h, t);
       }},
      {ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_handle_create_remote() failed: The 'security_method' argument does not contain a "
       "valid security method.",
       [](zavo2_credential_t *, zavo2_handle_t **h, char **t) {
         return zavo2_handle_create_remote("s", 1062, 60, 7, "d", "pw", 0, h, t);
       }},
      {ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_handle_create_remote() failed: The 'port' argument must be between 1 and 65535.",
       [](zavo2_credential_t *, zavo2_handle_t **h, char **t) {
         // 70000 cut to 16 bits would be 4464, which looks like a valid port, so the range has to
         // be checked on the full value.
         return zavo2_handle_create_remote("s", 70000, 60, ZAVO2_SECURITY_NONE, "d", "", 0, h, t);
       }},
      {ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_handle_create_remote_string() failed: Parameter \"node\" is NULL.",
       [](zavo2_credential_t *, zavo2_handle_t **h, char **t) {
         return zavo2_handle_create_remote_string(nullptr, 60, 0, h, t);
       }},
      {ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_handle_create_remote_string() failed: Unable to process node argument.",
       [](zavo2_credential_t *, zavo2_handle_t **h, char **t) {
         return zavo2_handle_create_remote_string("a@@b", 60, 0, h, t);
       }},
      // The parser's own report would quote the node, password and all.
      {ZAVO2_E_INVALID_ARGUMENT,
       "zavo2_handle_create_remote_string() failed: Unable to parse node argument.",
       [](zavo2_credential_t *, zavo2_handle_t **h, char **t) {
         // The hex escape ends at the '@', which is not a hex digit, so the password part ends in
         // a control character and the node cannot be parsed.
         return zavo2_handle_create_remote_string("id:secret\x01@host", 60, 0, h, t);
       }},
      {ZAVO2_E_FEATURE_UNSUPPORTED,
       "zavo2_handle_create_local() failed: Vuridodid feature is not supported.",
       [](zavo2_credential_t *, zavo2_handle_t **h, char **t) {
         return zavo2_handle_create_local("/tmp", 0, h, t);
       }},
  };
  for (const row_t &row : rows) {
    // Every row is expected to fail, so no handle is destroyed in this loop. The wanted text is
    // printed to show which row went wrong.
    EXPECT_EQ(row.call(c, &h, &text), row.code) << row.want;
    EXPECT_EQ(zavo2_take(text), row.want);
  }
  // The port is kept whole; a node without one gets 1062.
  ASSERT_EQ(zavo2_handle_create_remote_with_credential("s", 65535, 60, "d", c, 0, &h, &text), 0u);
  // The handle made with port 65535, the top of the range, is released before h is used again.
  EXPECT_EQ(zavo2_handle_destroy(h, 0, &text), 0u);
  ASSERT_EQ(zavo2_handle_create_remote_string("id/SHA-AES:pw@example.invalid", 60, 0, &h, &text), 0u)
      << zavo2_take(text);
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int32_t state = -1;
  EXPECT_EQ(zavo2_handle_get_state(h, &state, 0, &text), 0u);
  EXPECT_EQ(state, 0);
  // An unknown option is reported as bad settings, not as an invalid argument, and the handle
  // stays usable: the next call sets a real option on it.
  EXPECT_EQ(zavo2_handle_set_socket_option(h, 12345, 1, 0, &text), ZAVO2_E_BAD_SETTINGS);
  EXPECT_EQ(zavo2_take(text), "zavo2_handle_set_socket_option() failed: Invalid socket option.");
  EXPECT_EQ(zavo2_handle_set_socket_option(h, ZAVO2_SOCKET_OPTION_KEEPCNT, 3, 0, &text), 0u);
  EXPECT_EQ(zavo2_handle_is_valid(h, 0, &text), 0u) << "not connected: nothing to ping";
  EXPECT_EQ(zavo2_handle_destroy(h, 0, &text), 0u);

  // Object checks.
  zavo2_handle_t *never = reinterpret_cast<zavo2_handle_t *>(&state);
  // The pointer is not null but leads to the local state variable instead of a handle. It gets the
  // same code as a null handle, with a different text.
  EXPECT_EQ(zavo2_connect(never, 0, &text), ZAVO2_E_INVALID_HANDLE);
  EXPECT_EQ(zavo2_take(text), "zavo2_connect() failed: Invalid handle.");
  EXPECT_EQ(zavo2_connect(nullptr, 0, &text), ZAVO2_E_INVALID_HANDLE);
  EXPECT_EQ(zavo2_take(text), "zavo2_connect() failed: Invalid NULL handle.");
  EXPECT_EQ(zavo2_session_start(nullptr, 0, &text), ZAVO2_E_INVALID_SESSION);
  EXPECT_EQ(zavo2_take(text), "zavo2_session_start() failed: Invalid NULL session.");
  // Null store and retrieve contexts are reported with the handle code, and their texts lack the
  // function name that the messages above begin with.
  EXPECT_EQ(zavo2_store_start(nullptr, 0, &text), ZAVO2_E_INVALID_HANDLE);
  EXPECT_EQ(zavo2_take(text), "NULL store context passed.");
  EXPECT_EQ(zavo2_retrieve_finish(nullptr, 0, &text), ZAVO2_E_INVALID_HANDLE);
  EXPECT_EQ(zavo2_take(text), "NULL retrieve context passed.");
  // This has the right type but was not made by a constructor, so destroy must refuse it. It lives
  // on the stack and must not be freed.
  zavo2_credential_t fake{};
  EXPECT_EQ(zavo2_credential_destroy(&fake, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_credential_destroy() failed: Parameter \"p_credential\" is not valid.");
  EXPECT_EQ(zavo2_credential_destroy(c, 0, &text), 0u);
}

TEST(Zavo2Handle, PasswordCredentialsByMethod) {
  char *text = nullptr;
  const uint32_t methods[] = {ZAVO2_SECURITY_NONE,     ZAVO2_SECURITY_SYSTEM,
                              ZAVO2_SECURITY_SHA_DES,  ZAVO2_SECURITY_SHA_AES,
                              ZAVO2_SECURITY_SHA_NONE, ZAVO2_SECURITY_SHA256_AES256,
                              ZAVO2_SECURITY_SHA256_NONE};
  // Each of these methods must yield a credential without a handle or a connection being involved.
  for (uint32_t m : methods) {
    zavo2_credential_t *c = nullptr;
    ASSERT_EQ(zavo2_credential_create_password(m, "pw", 0, &c, &text), 0u) << m;
    EXPECT_EQ(zavo2_credential_destroy(c, 0, &text), 0u);
  }
  zavo2_credential_t *c = nullptr;
  // 1 is not among the accepted method values, so the number is checked although the password is
  // fine.
  EXPECT_EQ(zavo2_credential_create_password(1, "pw", 0, &c, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_credential_create_password() failed: The 'security_method' argument does not "
            "contain a valid security method.");
  // The method is one that the loop above accepted, so only the null password can cause this
  // refusal.
  EXPECT_EQ(zavo2_credential_create_password(ZAVO2_SECURITY_NONE, nullptr, 0, &c, &text),
            ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_credential_create_password() failed: Parameter \"password\" is NULL.");
}

TEST(Zavo2Handle, FileTimesAndLocalCreation) {
  char *text = nullptr;
  int64_t mtime = 0;
  EXPECT_EQ(zavo2_get_file_mtime(nullptr, &mtime, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "filename must not be NULL.");
  // The root folder exists, so the refusal comes from the null result pointer and not from the
  // path.
  EXPECT_EQ(zavo2_get_file_mtime("/", nullptr, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "p_mtime must not be NULL.");
  EXPECT_EQ(zavo2_get_file_mtime("/no/such/file", &mtime, &text), ZAVO2_E_FILE_IO);
  EXPECT_EQ(zavo2_take(text), "Cannot stat file \"/no/such/file\".");
  std::string path = zavo2_scratch("mtime");
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // time is read.
  std::ofstream(path) << "x";
  int64_t seen = 0;
  // The expected time comes from a separate helper that gives nanoseconds, so the equality below
  // also fixes the unit of zavo2_get_file_mtime.
  ASSERT_TRUE(orvik_test::file_mtime_ns(path, &seen));
  ASSERT_EQ(zavo2_get_file_mtime(path.c_str(), &mtime, &text), 0u);
  EXPECT_EQ(mtime, seen);

  std::string bad = zavo2_scratch("bad_settings");
  // The begin and end lines enclose a single setting whose name is meant to be unknown.
  std::ofstream(bad) << "=====(BeginVuridodidSettingsV2)=====\nNoSuchSetting 1\n"
                        "=====(EndVuridodidSettingsV2)=====\n";
  struct row_t {
    std::string settings;
    uint32_t code;
  };
  // The codes show how far each call gets: _default passes the settings stage and fails because
  // the feature is not supported, another name with a leading underscore is an invalid argument,
  // and a missing file and a file with a bad setting both count as bad settings.
  const row_t rows[] = {
      {"", ZAVO2_E_FEATURE_UNSUPPORTED},
      {"_default", ZAVO2_E_FEATURE_UNSUPPORTED},
      {"_nonsense", ZAVO2_E_INVALID_ARGUMENT},
      {zavo2_scratch("missing"), ZAVO2_E_BAD_SETTINGS},
      {bad, ZAVO2_E_BAD_SETTINGS},
  };
  for (const row_t &row : rows) {
    EXPECT_EQ(zavo2_create("/tmp/x", row.settings.c_str(), 0, &text), row.code) << row.settings;
    std::string message = zavo2_take(text);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message differs from row to row.
    EXPECT_EQ(message.rfind("zavo2_create() failed: ", 0), 0u) << message;
  }
}

}  // namespace
