// Network addresses: resolving and text forms against the system resolver
// (numeric texts and /etc/hosts only), and address filters as a table of
// addresses against pattern lists.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/support/logs_test_util.h"

namespace {

// All messages of a stack, oldest first, joined with " | ".
std::string messages(const error_stack_t *error) {
  std::string text;
  for (uint64_t i = 0; i < es_count(error); ++i) {
    if (i) text += " | ";
    text += es_message(error, i);
  }
  return text;
}

// Resolves numeric text without looking up names. A failure is reported here and the caller should
// check for null; a good address belongs to the caller, who frees it.
rs_net_addr_t *numeric(const char *text) {
  rs_net_addr_t *address = nullptr;
  error_stack_t *error = rs_net_addr_resolve(text, 0, false, &address);
  EXPECT_EQ(error, nullptr) << text << ": " << (error ? messages(error) : "");
  es_free(error);
  return address;
}

// One address against one filter list. The value of matched is checked even when an error is
// expected, because a list can match and still be faulty.
struct match_case {
  const char *address;
  const char *filter;
  bool matched;
  int32_t code;         // 0: no error
  const char *message;  // first message of the error
};

const match_case match_cases[] = {
    {"10.9.9.9", "10.0.0.0/8,192.168.1.5", true, 0, ""},
    {"192.168.7.7", "10.0.0.0/8,192.168.1.5", false, 0, ""},
    {"192.168.1.5", "10.0.0.0/8,192.168.1.5", true, 0, ""},
    {"10.200.3.1", "10.*.*.1", true, 0, ""},
    {"10.200.3.2", "10.*.*.1", false, 0, ""},
    {"10.1.2.3", "10.1.0.0/16", true, 0, ""},
    {"10.1.2.3", "10.1.0.0/24", false, 0, ""},
    {"10.1.2.3", "12.0.0.0/7", false, 0, ""},
    {"11.1.2.3", "10.0.0.0/7", true, 0, ""},
    {"10.1.2.3", "0.0.0.0/0", true, 0, ""},
    {"10.0.0.1", "*", true, 0, ""},
    {"::1", "*", true, 0, ""},
    {"10.0.0.1", "fe80::/10,10.0.0.0/8", true, 0, ""},
    {"fe80::1", "10.0.0.0/8", false, 0, ""},
    {"fe80::1", "fe80::/10", true, 0, ""},
    {"febf::1", "fe80::/10", true, 0, ""},
    {"fec0::1", "fe80::/10", false, 0, ""},
    {"::1", "::1", true, 0, ""},
    {"::1", "::2", false, 0, ""},
    {"::", "::", true, 0, ""},
    {"::1", "::/0", true, 0, ""},
    {"1::", "1::", true, 0, ""},
    {"2001:db8::5", "2001:DB8:0:0:0:0:0:0/32", true, 0, ""},
    {"2001:db9::5", "2001:db8::/32", false, 0, ""},
    {"2001:db8::5", "2001:db8::*", true, 0, ""},
    {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", true, 0, ""},
    {"2001:db8::5", "10.0.0.0/8,2001:db8::5", true, 0, ""},
    // Empty items and families.
    {"10.0.0.1", "10.0.0.1,,10.0.0.2", false, 50008,
     "Error parsing filters.  Check for double commas"},
    {"10.0.0.1", ",10.0.0.1", false, 50008, "Error parsing filters.  Check for double commas"},
    {"10.0.0.1", "10.0.0.1,", false, 50008, "Error parsing filters.  Check for double commas"},
    {"::1", "::1,", false, 50008, "Error parsing filters.  Check for double commas"},
    {"10.0.0.1", "", false, 50008, "Error parsing filters.  Check for double commas"},
    // IPv4 syntax.
    {"10.0.0.1", "10.0.0.300", false, -1, "IPv4 field value is greater than 255."},
    {"10.0.0.1", "10.0.0.0/33", false, -1, "Mask /width value is greater than 32."},
    {"10.0.0.1", "10.0.0", false, -1, "Expecting \".\" (to complete \".\")."},
    {"10.0.0.1", "10.0.0.x", false, -1, "Expecting a decimal digit."},
    {"10.0.0.1", "10.0.0.2 ", false, -1, "Expecting EOS or comma."},
    {"10.0.0.1", "10.0.0.1/", false, -1, "Expecting a decimal digit."},
    {"10.0.0.1", "10.0.0.1.5", true, -1, "Expecting EOS or comma."},
    {"10.0.0.1", "10.0.0.99999999999", false, -1, "Decimal number is too large (>=2^32)."},
    // A later pattern's fault is reported even after a match.
    {"10.0.0.1", "10.0.0.1,10.0.0.999", true, -1, "IPv4 field value is greater than 255."},
    // IPv6 syntax.
    {"::1", "1:2:3:4:5:6:7", false, 50002,
     "Error Parsing address: Missing :: from shorthand IPv6 address"},
    {"::1", "fe80::1,:", false, 50002,
     "Error Parsing address: Missing :: from shorthand IPv6 address"},
    {"::1", "::10000", false, -1, "IPv6 field value is greater than 0xFFFF."},
    {"::1", "::1/129", false, -1, "Mask /width value is greater than 128."},
    {"::1", "1:2:3:4:5:6:7:8:9", false, -1, "Expecting EOS or comma."},
    {"::1", "::g", false, -1, "Expecting a mixed case hexadecimal digit."},
};

TEST(NetAddrMatch, AddressesAgainstFilters) {
  for (const match_case &c : match_cases) {
    SCOPED_TRACE(std::string(c.address) + " against \"" + c.filter + "\"");
    rs_net_addr_t *address = numeric(c.address);
    ASSERT_NE(address, nullptr);
    // Starts as the opposite of the expected result, so a call that leaves it unset fails the
    // case.
    bool matched = !c.matched;
    error_stack_t *error = rs_net_addr_match(address, c.filter, &matched);
    EXPECT_EQ(matched, c.matched);
    if (c.code == 0) {
      EXPECT_EQ(error, nullptr) << messages(error);
    } else if (error == nullptr) {
      ADD_FAILURE() << "no error";
    } else {
      EXPECT_EQ(es_get_code(error), c.code);
      // Message 0 is the oldest on the stack, the one from the place where the fault was found;
      // later entries add context and are not compared.
      EXPECT_STREQ(es_message(error, 0), c.message);
    }
    es_free(error);
    rs_net_addr_free(address);
  }
}

// Filters come from configuration files: whatever they hold gives a result
// or an error, never an assertion.
TEST(NetAddrMatch, ArbitraryFiltersNeverAssert) {
  // Each filter runs against one address of each family, so a pattern is met both by an address of
  // its own family and by one of the other.
  rs_net_addr_t *v4 = numeric("10.1.2.3");
  rs_net_addr_t *v6 = numeric("fe80::1:2");
  const char alphabet[] = "0123456789abcdefABCDEF:.*/,x ";
  const char *const pieces[] = {"10", ".", ":", "::", "fe80", "*", "/", "8", "64", "129",
                                "300", ",", "ffff", "10000", "0", ":/", ",:"};
  // The fixed seed gives the same filters on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  // Collects assertions from here on. The list is checked after each filter, so the first one that
  // causes an assertion is named in the failure.
  core_capture capture;
  for (int i = 0; i < 20000; ++i) {
    // Half of the filters from single characters, half from pieces of
    // patterns, which get further into the reading.
    std::string filter;
    // From 0 to 39 parts, so the empty filter turns up as well.
    size_t n = random() % 40;
    for (size_t k = 0; k < n; ++k) {
      // The size of alphabet is reduced by one to leave out its terminating zero, which would cut
      // the filter short when it is passed on as a C string.
      if (i % 2)
        filter += alphabet[random() % (sizeof alphabet - 1)];
      else
        filter += pieces[random() % (sizeof pieces / sizeof pieces[0])];
    }
    for (rs_net_addr_t *address : {v4, v6}) {
      bool matched = false;
      // The verdict does not matter here. An error is a valid outcome and has only to be freed.
      es_free(rs_net_addr_match(address, filter.c_str(), &matched));
    }
    // The expansion promises the same to callers that do not normalise first.
    rope_t *pattern = rope_create_str(filter.c_str());
    // Expansion rewrites the rope in place, so it works on a copy and leaves the filter text
    // intact for the failure message.
    es_free(rs_net_addr_expand_ipv6(pattern));
    rope_destroy(pattern);
    ASSERT_TRUE(capture.asserts().empty()) << filter << ": " << capture.asserts()[0];
  }
  rs_net_addr_free(v4);
  rs_net_addr_free(v6);
}

TEST(NetAddrMatch, UnsupportedFamilyIsAnError) {
  rs_net_addr_t *address = numeric("10.0.0.1");
  // Writes the family straight into the object, since numeric text resolves to IPv4 or IPv6 and
  // cannot produce this one.
  address->family = AF_UNIX;
  // Starts true so that the check below proves the call sets it to false along with the error.
  bool matched = true;
  error_stack_t *error = rs_net_addr_match(address, "10.0.0.1", &matched);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(es_get_code(error), 50008);
  EXPECT_STREQ(es_message(error, 0), "Unsupported matching for address family");
  EXPECT_FALSE(matched);
  es_free(error);
  // Puts the family back so that the object is freed in the state in which the resolver made it.
  address->family = AF_INET;
  rs_net_addr_free(address);
}

// The eight groups of a full IPv6 text, or fewer when it is not one.
std::vector<uint64_t> groups_of(const std::string &text) {
  // Reads each group as hexadecimal, so "fe80:0" gives 0xfe80 and 0. The text must already be
  // expanded: an empty group, as in "::", makes stoull throw.
  std::vector<uint64_t> groups;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(':', start);
    // At the last group end is npos, and substr cuts the oversized count down to the rest of the
    // text.
    groups.push_back(std::stoull(text.substr(start, end - start), nullptr, 16));
    if (end == std::string::npos) return groups;
    start = end + 1;
  }
}

// Expanded patterns are checked against the system's own reading of the
// shorthand where it is an address: the groups must be the same.
TEST(NetAddrMatch, ShorthandExpansion) {
  // The shorthand is filled up to eight groups: "1:2:3::8" has four, so four zeros go in, while
  // "1:2:3:4:5:6::8" has seven and gets one. A mask width is carried over as it stands. Patterns
  // refused with 50002 must be left unchanged.
  const struct {
    const char *pattern;
    const char *expanded;
    int32_t code;
  } cases[] = {
      {"fe80::1", "fe80:0:0:0:0:0:0:1", 0},
      {"1:2:3::8", "1:2:3:0:0:0:0:8", 0},
      {"1:2:3:4:5:6::8", "1:2:3:4:5:6:0:8", 0},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 0},
      {"0::0/64", "0:0:0:0:0:0:0:0/64", 0},
      {"1:2", "1:2", 50002},
      // Fewer than two groups: "::" opens or closes the address.
      {"::1", "0:0:0:0:0:0:0:1", 0},
      {"::", "0:0:0:0:0:0:0:0", 0},
      {"fe80::", "fe80:0:0:0:0:0:0:0", 0},
      {"::ffff:1", "0:0:0:0:0:0:ffff:1", 0},
      {"fe80::/10", "fe80:0:0:0:0:0:0:0/10", 0},
      {"::/0", "0:0:0:0:0:0:0:0/0", 0},
      {":", ":", 50002},
  };
  core_capture capture;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    rope_t *rope = rope_create_str(c.pattern);
    error_stack_t *error = rs_net_addr_expand_ipv6(rope);
    EXPECT_EQ(es_code_or_zero(error), c.code);
    EXPECT_STREQ(rope_str(rope), c.expanded);
    // Only plain addresses can be compared with the resolver, which does not take a mask width;
    // the refused patterns are no addresses at all.
    if (c.code == 0 && !strchr(c.pattern, '/')) {
      rs_net_addr_t *address = numeric(c.pattern);
      uint64_t fields[RS_NET_ADDR_FIELDS_MAX];
      ASSERT_EQ(rs_net_addr_fields(address, fields), 8u);
      // Compares by number rather than by text, so the spelling of a group, such as leading zeros,
      // plays no part.
      EXPECT_EQ(groups_of(c.expanded), std::vector<uint64_t>(fields, fields + 8));
      rs_net_addr_free(address);
    }
    es_free(error);
    rope_destroy(rope);
  }
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
}

TEST(NetAddrMatch, MaskCompareByFields) {
  // The first two fields agree, which makes 16 equal bits. Bit 17 is the top bit of the third
  // field, clear in 2 and set in 0xFF, so a width of 17 tells them apart.
  const uint64_t a4[4] = {10, 1, 2, 3}, p4[4] = {10, 1, 0xFF, 0};
  EXPECT_TRUE(rs_net_addr_mask_compare(AF_INET, a4, p4, 16));
  EXPECT_FALSE(rs_net_addr_mask_compare(AF_INET, a4, p4, 17));
  // A width of 0 compares nothing, so any two addresses of the family match.
  EXPECT_TRUE(rs_net_addr_mask_compare(AF_INET, a4, p4, 0));
  // The first ten bits of 0xfe80 and 0xfebf are both 1111111010. The eleventh is 0 in the one and
  // 1 in the other, so the result turns between widths 10 and 11.
  const uint64_t a6[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 1}, p6[8] = {0xfebf, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_TRUE(rs_net_addr_mask_compare(AF_INET6, a6, p6, 10));
  EXPECT_FALSE(rs_net_addr_mask_compare(AF_INET6, a6, p6, 11));
  EXPECT_FALSE(rs_net_addr_mask_compare(AF_INET6, a6, p6, 128));
  // 40 is more than the 32 bits of an IPv4 address. A bad width at this level is an assertion,
  // while the same fault in filter text is an ordinary error.
  EXPECT_TRUE(asserts_with([&] { rs_net_addr_mask_compare(AF_INET, a4, p4, 40); },
                           "Mask exceeds field width!"));
  EXPECT_TRUE(asserts_with([&] { rs_net_addr_mask_compare(AF_UNIX, a4, p4, 8); },
                           "Unsupported address family."));
}

TEST(NetAddr, FieldsAndEquality) {
  rs_net_addr_t *v4 = numeric("192.168.1.5");
  rs_net_addr_t *v4b = numeric("192.168.1.5");
  rs_net_addr_t *v6 = numeric("2001:db8::a:bc");
  rs_net_addr_t *mapped = numeric("::ffff:192.168.1.5");
  // Large enough for either family; the returned count tells how many entries were filled, 4 for
  // IPv4 and 8 for IPv6.
  uint64_t f[RS_NET_ADDR_FIELDS_MAX];
  ASSERT_EQ(rs_net_addr_fields(v4, f), 4u);
  EXPECT_EQ(f[0], 192u);
  EXPECT_EQ(f[3], 5u);
  ASSERT_EQ(rs_net_addr_fields(v6, f), 8u);
  // The fields come out as plain numbers in text order, with the zeros of "::" counted: "a" and
  // "bc" land in fields 6 and 7.
  EXPECT_EQ(f[0], 0x2001u);
  EXPECT_EQ(f[1], 0xdb8u);
  EXPECT_EQ(f[6], 0xau);
  EXPECT_EQ(f[7], 0xbcu);
  EXPECT_EQ(rs_net_addr_family(v4), AF_INET);
  EXPECT_EQ(rs_net_addr_family(v6), AF_INET6);
  EXPECT_TRUE(rs_net_addr_equal(v4, v4b));
  EXPECT_FALSE(rs_net_addr_equal(v4, v6));
  EXPECT_FALSE(rs_net_addr_equal(v4, mapped));
  for (rs_net_addr_t *a : {v4, v4b, v6, mapped}) rs_net_addr_free(a);
}

TEST(NetAddr, ResolveNumericAndByName) {
  rs_net_addr_t *address = nullptr;
  // Numeric only: a name is refused.
  error_stack_t *error = rs_net_addr_resolve("localhost", 0, false, &address);
  ASSERT_NE(error, nullptr);
  // The code is the one getaddrinfo uses. Message 1 is the context that the resolve call puts on
  // top of the first message.
  EXPECT_EQ(es_get_code(error), EAI_NONAME);
  EXPECT_EQ(std::string(es_message(error, 1)), "Error resolving address \"localhost\".");
  es_free(error);
  // Names come from /etc/hosts here.
  error = rs_net_addr_resolve("localhost", AF_INET, true, &address);
  ASSERT_EQ(error, nullptr) << messages(error);
  // One rope serves all the conversions below. Each has to replace the earlier text, or the exact
  // comparison near the end would fail.
  rope_t *text = rope_create_str(nullptr);
  ASSERT_EQ(rs_net_addr_to_text(address, RS_NET_ADDR_TEXT_NUMERIC, text), nullptr);
  EXPECT_STREQ(rope_str(text), "127.0.0.1");
  ASSERT_EQ(rs_net_addr_to_text(address, RS_NET_ADDR_TEXT_NAME, text), nullptr);
  // The name depends on the machine's configuration, so it is only required to be there.
  EXPECT_FALSE(rope_is_empty(text));
  EXPECT_TRUE(asserts_with([&] { es_free(rs_net_addr_to_text(address, 2, text)); },
                           "Invalid resolve type requested."));
  rs_net_addr_free(address);
  // A family that does not fit the text.
  error = rs_net_addr_resolve("127.0.0.1", AF_INET6, false, &address);
  ASSERT_NE(error, nullptr);
  es_free(error);
  // Names are still not allowed here (the third argument is false), so the refusal needs no name
  // server.
  error = rs_net_addr_resolve("no-such-host.invalid.", 0, false, &address);
  ASSERT_NE(error, nullptr);
  es_free(error);
  // IPv6 numeric text round trip, with the zero run compressed.
  error = rs_net_addr_resolve("2001:DB8:0:0:0:0:0:1", 0, false, &address);
  ASSERT_EQ(error, nullptr);
  ASSERT_EQ(rs_net_addr_to_text(address, RS_NET_ADDR_TEXT_NUMERIC, text), nullptr);
  EXPECT_STREQ(rope_str(text), "2001:db8::1");
  rs_net_addr_free(address);
  rope_destroy(text);
}

// A text counts as numeric if it is a full address of either family, and the family is reported
// along with it.
TEST(NetAddr, NumericText) {
  rope_t *text = rope_create_str(nullptr);
  int family = 0;
  EXPECT_TRUE(rs_net_addr_numeric_text("::1", text, &family));
  EXPECT_STREQ(rope_str(text), "::1");
  EXPECT_EQ(family, AF_INET6);
  EXPECT_TRUE(rs_net_addr_numeric_text("10.0.0.7", text, &family));
  EXPECT_EQ(family, AF_INET);
  EXPECT_FALSE(rs_net_addr_numeric_text("localhost", text, &family));
  // An octet above 255 makes the text non-numeric, just like a host name. The outputs are not
  // looked at after a refusal.
  EXPECT_FALSE(rs_net_addr_numeric_text("10.0.0.256", text, &family));
  rope_destroy(text);
}

TEST(NetAddr, LocalHost) {
  char name[RS_NET_ADDR_HOST_NAME_SIZE];
  rs_net_addr_host_name(name);
  char expected[RS_NET_ADDR_HOST_NAME_SIZE] = {};
  // gethostname need not terminate a name it has to cut. The buffer starts zeroed and its last
  // byte is kept out of the call, so expected is terminated in either case.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  EXPECT_STREQ(name, expected);
  rope_t *local = rope_create_str(nullptr);
  error_stack_t *error = rs_net_addr_local_name(local);
  // Either way the rope holds a name: the canonical one, or the plain one
  // with the resolve error when the host name does not resolve.
  EXPECT_FALSE(rope_is_empty(local));
  // Whether the host name resolves depends on the machine, so an error does not fail the test; it
  // only fixes which name the rope must hold.
  if (error != nullptr) {
    EXPECT_STREQ(rope_str(local), expected);
  }
  es_free(error);
  rope_destroy(local);
}

TEST(NetAddr, ObjectChecks) {
  EXPECT_TRUE(asserts_with([] { rs_net_addr_family(nullptr); }, "NULL network address object!"));
  // A zeroed object fails on the first magic. Filling that one in lets the next call get as far as
  // the second, which shows that both ends of the object are checked.
  rs_net_addr_t bad = {};
  EXPECT_TRUE(asserts_with([&] { rs_net_addr_family(&bad); }, "Invalid header magic"));
  bad.magic1 = RS_NET_ADDR_MAGIC1;
  EXPECT_TRUE(asserts_with([&] { rs_net_addr_family(&bad); }, "Invalid footer magic"));
  // Freeing null is allowed, unlike asking a null object for its family.
  rs_net_addr_free(nullptr);
}

}  // namespace
