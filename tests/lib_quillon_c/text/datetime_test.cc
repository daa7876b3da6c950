// Packed date-times against Python's datetime (calendar arithmetic, text
// forms, parsing, weekdays) and against `date` (zone offset, current local
// time), under several time zones.
#include "lib_quillon_c/text/datetime.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib_quillon_c/support/logs_test_util.h"

namespace {

// The zones lie on both sides of UTC, two have half-hour offsets, and Adelaide has its summer time
// in the southern summer.
const char *const kZones[] = {"UTC", "America/New_York", "Europe/Berlin", "Asia/Kolkata",
                              "Australia/Adelaide"};

// Switches the time zone of the whole process for one scope and then puts the old one back.
// Programs started through popen inherit TZ, so `date` answers in the same zone.
struct zone_guard {
  std::string old;
  bool had;
  explicit zone_guard(const char *zone) {
    const char *o = getenv("TZ");
    had = o != nullptr;
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    if (had) old = o;
    setenv("TZ", zone, 1);
    // tzset makes the C library read the changed variable.
    tzset();
  }
  ~zone_guard() {
    // A TZ that was not set is removed again, not left behind as an empty string, which would be a
    // different setting.
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

// Returns what the command printed, or an empty string if it could not be started. The exit status
// is dropped, so callers have to check the size of the output.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The result is copied into a string before the local buffer goes away. An invalid date gives
// "<non-date>", so this never trips the assertion of datetime_format_date.
std::string safe(datetime_t dt) {
  char buf[DATETIME_TEXT_SIZE];
  return datetime_format_date_safe(dt, buf);
}

// Months count from 0 and days from 1, so (2014, 7, 21) is 21 August.
datetime_t P(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return datetime_pack(y, mo, d, h, mi, s);
}

TEST(Datetime, PackLimitsAndLeapYears) {
  // The year since 1970 starts at bit 26, the month at 22 and the day at 17: 44 << 26 is
  // 0xB0000000, 7 << 22 is 0x01C00000 and 21 << 17 is 0x002A0000, together 0xB1EA0000.
  EXPECT_EQ(P(2014, 7, 21), 0xB1EA0000u);
  EXPECT_EQ(safe(0xB1EA0000u), "21-Aug-2014 00:00.00");
  EXPECT_EQ(P(1970, 0, 1), 0u << 26 | 1u << 17);
  // The last second that fits: six bits hold years 0 to 63 after 1970, so the range ends with
  // 2033.
  datetime_t top = P(2033, 11, 31, 23, 59, 59);
  EXPECT_NE(top, DATETIME_INVALID);
  EXPECT_TRUE(datetime_valid(top));
  // Most rows step just over one limit: the years on both sides, month 12 or -1, day 0, hour 24,
  // second 60. February 29 is tried in leap and common years, among them 2000, which is a leap
  // year because 400 divides it.
  struct {
    int y, mo, d, h, mi, s;
    bool ok;
  } cases[] = {
      {2034, 0, 1, 0, 0, 0, false}, {1969, 11, 31, 23, 59, 59, false},
      {2032, 1, 29, 0, 0, 0, true}, {2033, 1, 29, 0, 0, 0, false},
      {2000, 1, 29, 0, 0, 0, true}, {1972, 1, 29, 0, 0, 0, true},
      {2010, 3, 31, 0, 0, 0, false}, {2010, 12, 1, 0, 0, 0, false},
      {2010, 0, 0, 0, 0, 0, false}, {2010, 0, 1, 24, 0, 0, false},
      {2010, 0, 1, 0, 60, 0, false}, {2010, 0, 1, 0, 0, 60, false},
      {2010, -1, 1, 0, 0, 0, false},
  };
  for (auto &c : cases) {
    datetime_t v = P(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(v != DATETIME_INVALID, c.ok) << c.y << "-" << c.mo << "-" << c.d;
  }
  EXPECT_FALSE(datetime_valid(DATETIME_INVALID));
  EXPECT_FALSE(datetime_valid(DATETIME_ANY));
  // Values order like times.
  EXPECT_LT(P(2010, 0, 31, 23, 59, 59), P(2010, 1, 1));
  EXPECT_EQ(datetime_days_in_month(1, 2032), 29u);
  EXPECT_EQ(datetime_days_in_month(1, 2033), 28u);
  EXPECT_EQ(first_assertion([] { datetime_days_in_month(1, 1969); }).substr(0, 15),
            "Year too small.");
  EXPECT_EQ(first_assertion([] { datetime_days_in_month(1, 2034); }).substr(0, 13),
            "Year too big.");
  // With months counted from 0, 12 is the first bad one.
  EXPECT_EQ(first_assertion([] { datetime_days_in_month(12, 2000); }).substr(0, 10),
            "Bad month.");
}

TEST(Datetime, TextForms) {
  char buf[DATETIME_TEXT_SIZE];
  datetime_tv_t tv = {P(2014, 7, 21, 9, 5, 7), 123456};
  // The month is printed counting from 1, and the microseconds are cut to milliseconds: 123456
  // gives .123.
  EXPECT_STREQ(datetime_format_timestamp(&tv, buf), "20140821 09:05:07.123");
  tv.packed = DATETIME_INVALID;
  EXPECT_STREQ(datetime_format_timestamp(&tv, buf), "<non-date>");
  EXPECT_STREQ(datetime_format_date_safe(DATETIME_INVALID, buf), "<non-date>");
  EXPECT_STREQ(datetime_format_time(P(2014, 7, 21, 12, 30, 45), buf), "12:30.45");
  EXPECT_STREQ(datetime_format_date(P(1970, 0, 1), buf), "01-Jan-1970");
  EXPECT_EQ(first_assertion([&] { datetime_format_date(DATETIME_INVALID, buf); })
                .substr(0, 13),
            "Illegal date.");
  EXPECT_STREQ(datetime_month_name(11), "Dec");
  // Day numbers start with Sunday as 0, the same numbering that the Python script produces for
  // weekdays.
  EXPECT_STREQ(datetime_day_name(0, false), "Sunday");
  EXPECT_STREQ(datetime_day_name(6, true), "Sat");
  EXPECT_EQ(first_assertion([] { datetime_day_name(7, false); }).substr(0, 13),
            "Bad argument.");
  EXPECT_EQ(first_assertion([] { datetime_month_name(12); }).substr(0, 17),
            "Bad month number.");
  // With the terminating zero this form takes 27 bytes of the buffer.
  EXPECT_EQ(strlen(datetime_format_full(P(2033, 11, 31, 23, 59, 59), buf)), 26u);
}

TEST(Datetime, Parsing) {
  // A parsed time carries the fixed date 01-Feb-1970, which makes it a valid packed value. Mask
  // the date bits off before joining it with a real date, as the comparison with `date` does.
  struct {
    const char *text;
    const char *error;  // null: accepted
    const char *shown;  // date-safe form of the result
  } times[] = {
      {"12:30.45", nullptr, "01-Feb-1970 12:30.45"},
      {"00:00.00", nullptr, "01-Feb-1970 00:00.00"},
      {"23:59.59", nullptr, "01-Feb-1970 23:59.59"},
      {"12:30:45", "Time format is hh:mm.ss.", nullptr},
      {"1:30.45", "Time format is hh:mm.ss.", nullptr},
      {"12:30.456", "Time format is hh:mm.ss.", nullptr},
      {"24:00.00", "Hour must be in the range [0,23].", nullptr},
      {"12:60.00", "Minute must be in the range [0,59].", nullptr},
      {"12:00.60", "Second must be in the range [0,59].", nullptr},
  };
  for (auto &c : times) {
    datetime_t dt = 0;
    const char *err = datetime_parse_time(c.text, &dt);
    if (c.error == nullptr) {
      EXPECT_EQ(err, nullptr) << c.text;
      EXPECT_EQ(safe(dt), c.shown);
    } else {
      ASSERT_NE(err, nullptr) << c.text;
      EXPECT_STREQ(err, c.error);
      // A failed parse also overwrites the output with DATETIME_INVALID, so the caller is not left
      // with an old value.
      EXPECT_EQ(dt, DATETIME_INVALID);
    }
  }
  // The three kinds of field are judged apart: "1-Jan" fails on layout, "jan" on the exact
  // spelling of the month, and day 00 passes the layout but does not exist.
  struct {
    const char *text;
    const char *error;
  } dates[] = {
      {"21-Aug-2014", nullptr},
      {"29-Feb-2032", nullptr},
      {"01-jan-2000", "Unknown month. Use Jan, Feb, etc."},
      {"31-Apr-2010", "Non-existent date."},
      {"00-Jan-2010", "Non-existent date."},
      {"29-Feb-2033", "Non-existent date."},
      {"01-Jan-1969", "Year must be in the range [1970,2033]."},
      {"01-Jan-2034", "Year must be in the range [1970,2033]."},
      {"1-Jan-2010", "Date format is dd-Mmm-yyyy."},
      {"01/Jan/2010", "Date format is dd-Mmm-yyyy."},
      {"01-J4n-2010", "Date format is dd-Mmm-yyyy."},
      {"*", "Date format is dd-Mmm-yyyy."},
  };
  for (auto &c : dates) {
    datetime_t dt = 0;
    const char *err = datetime_parse_date(c.text, &dt);
    if (c.error == nullptr) {
      EXPECT_EQ(err, nullptr) << c.text;
      // An accepted date is midnight of that day, and formatting it gives the input back.
      EXPECT_EQ(safe(dt), std::string(c.text) + " 00:00.00");
    } else {
      ASSERT_NE(err, nullptr) << c.text;
      EXPECT_STREQ(err, c.error) << c.text;
      EXPECT_EQ(dt, DATETIME_INVALID);
    }
  }
  datetime_t dt = 0;
  // "*" is a wildcard only for this function; datetime_parse_date rejects it in the table above.
  EXPECT_EQ(datetime_parse_date_or_any("*", &dt), nullptr);
  EXPECT_EQ(dt, DATETIME_ANY);
  EXPECT_EQ(datetime_parse_date_or_any("21-Aug-2014", &dt), nullptr);
  EXPECT_EQ(dt, 0xB1EA0000u);
}

TEST(Datetime, ArithmeticEdges) {
  // One second beyond either end of the range gives DATETIME_INVALID, not a wrapped date.
  EXPECT_EQ(datetime_add(P(2033, 11, 31, 23, 59, 59), 0, 0, 0, 1), DATETIME_INVALID);
  EXPECT_EQ(datetime_add(P(1970, 0, 1), 0, 0, 0, -1), DATETIME_INVALID);
  // Month 2 is March, so one day back reaches the leap day.
  EXPECT_EQ(safe(datetime_add(P(2012, 2, 1), -1, 0, 0, 0)), "29-Feb-2012 00:00.00");
  EXPECT_EQ(safe(datetime_add(P(2013, 1, 28, 10), 0, 25, 0, 0)), "01-Mar-2013 11:00.00");
  // 30 - 90 = -60 seconds, so the borrow runs through minute, hour, day, month and year.
  EXPECT_EQ(safe(datetime_add(P(2000, 0, 1, 0, 0, 30), 0, 0, 0, -90)), "31-Dec-1999 23:59.00");
  // This many days times 86400 does not fit in 64 bits. The answer has to be DATETIME_INVALID, not
  // whatever an overflowed product would give.
  EXPECT_EQ(datetime_add(P(2000, 0, 1), INT64_MAX / 4, 0, 0, 0), DATETIME_INVALID);
  EXPECT_EQ(datetime_add(P(2000, 0, 1), INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX), DATETIME_INVALID);
  EXPECT_EQ(datetime_add(P(2000, 0, 1), INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN), DATETIME_INVALID);
  // Spans that cancel out land back on the start.
  EXPECT_EQ(safe(datetime_add(P(2000, 0, 1), 1, -24, 60, -3600)), "01-Jan-2000 00:00.00");
  // The years turned into months would overflow 32 bits.
  EXPECT_EQ(datetime_add_months(P(2000, 0, 1), INT32_MAX, INT32_MAX), DATETIME_INVALID);
  // December is 11, and 11 + 13 = 24 makes two full years and month 0, January 2012. The next
  // check goes below 0 and has to borrow a year.
  EXPECT_EQ(safe(datetime_add_months(P(2010, 11, 15), 0, 13)), "15-Jan-2012 00:00.00");
  EXPECT_EQ(safe(datetime_add_months(P(2010, 0, 15), 0, -1)), "15-Dec-2009 00:00.00");
  EXPECT_EQ(datetime_add_months(P(2033, 11, 1), 0, 1), DATETIME_INVALID);
  EXPECT_EQ(datetime_add_months(P(1970, 0, 1), 0, -1), DATETIME_INVALID);
  // Day 29 is refused even though January has it, because the target month may not. Days up to 28
  // exist in each month.
  EXPECT_EQ(first_assertion([] { datetime_add_months(P(2010, 0, 29), 0, 1); })
                .substr(0, 8),
            "Bad day.");
  EXPECT_EQ(first_assertion([] { datetime_add(DATETIME_INVALID, 1, 0, 0, 0); })
                .substr(0, 25),
            "Argument date is illegal.");

  datetime_t lo, hi, a, b, c;
  // All five times carry the same fixed date, so they compare purely as times of day.
  datetime_parse_time("22:00.00", &lo);
  datetime_parse_time("02:00.00", &hi);
  datetime_parse_time("23:00.00", &a);
  datetime_parse_time("01:00.00", &b);
  datetime_parse_time("12:00.00", &c);
  // When the lower bound is later than the upper one, the span runs over midnight: 22:00 to 02:00
  // holds 23:00 and 01:00 but not noon.
  EXPECT_TRUE(datetime_time_between(lo, hi, a));
  EXPECT_TRUE(datetime_time_between(lo, hi, b));
  EXPECT_FALSE(datetime_time_between(lo, hi, c));
  EXPECT_TRUE(datetime_time_between(hi, lo, c));
  EXPECT_FALSE(datetime_time_between(hi, lo, a));
  // The bounds belong to the span, so a span of a single moment contains that moment.
  EXPECT_TRUE(datetime_time_between(lo, lo, lo));

  datetime_t d = P(2014, 7, 21, 10, 20, 30);
  datetime_strip_time(&d);
  EXPECT_EQ(d, 0xB1EA0000u);
  // 1 * 3600 + 2 * 60 + 3 = 3723.
  EXPECT_EQ(datetime_seconds_of_day(P(2014, 7, 21, 1, 2, 3)), 3723u);
}

TEST(Datetime, Clocks) {
  // Rounds to the nearest millisecond, with the half going up.
  EXPECT_EQ(datetime_us_to_ms(1500), 2u);
  EXPECT_EQ(datetime_us_to_ms(1499), 1u);
  uint64_t a = datetime_now_us();
  usleep(2000);
  uint64_t b = datetime_now_us();
  // Only a lower bound is checked, since a busy machine may sleep much longer than asked.
  EXPECT_GE(b - a, 2000u);
  // The extra 1 covers a millisecond value that was rounded up while the division here cuts off.
  EXPECT_LE(datetime_now_ms(), datetime_now_us() / 1000 + 1);
  datetime_tv_t tv;
  datetime_now(&tv);
  EXPECT_TRUE(datetime_valid(tv.packed));
  EXPECT_LT(tv.microseconds, 1000000u);
  EXPECT_LT(datetime_age(&tv), 5.0);
  EXPECT_GE(datetime_age(&tv), 0.0);
  EXPECT_EQ(datetime_today_packed() & DATETIME_TIME_MASK, 0u);
  EXPECT_TRUE(always_true(nullptr));
}

// Random and boundary cases, each a line that Python answers with the naive
// calendar result; our answers must match under every zone.
struct case_set {
  std::vector<std::string> lines;
};

// Builds the cases as text, one operation and its numbers to a line, so that the Python script and
// ours() read exactly the same input. The seed is fixed, which keeps the set the same from run to
// run.
case_set make_cases() {
  case_set cs;
  std::mt19937_64 rng(20140821);
  // Both ends are included, and the sum is done in 64 bits so that a negative lower end such as -1
  // works.
  auto uni = [&](int lo, int hi) { return (int)(lo + (int64_t)(rng() % (uint64_t)(hi - lo + 1))); };
  auto rnd_valid = [&]() {
    // Days up to 31 are drawn for any month, and a date such as 31 April is simply drawn again.
    for (;;) {
      datetime_t v = P(uni(1970, 2033), uni(0, 11), uni(1, 31), uni(0, 23), uni(0, 59), uni(0, 59));
      if (v != DATETIME_INVALID) return v;
    }
  };
  std::vector<datetime_t> edges;
  // The first and last second of each month, in years that include both ends of the range and leap
  // years next to common ones.
  for (int y : {1970, 1971, 1972, 1999, 2000, 2012, 2013, 2032, 2033})
    for (int mo = 0; mo < 12; ++mo) {
      unsigned last = datetime_days_in_month((unsigned)mo, (unsigned)y);
      edges.push_back(P(y, mo, 1, 0, 0, 0));
      edges.push_back(P(y, mo, (int)last, 23, 59, 59));
    }
  // About a third of the picks are month edges, where carries and borrows happen.
  auto pick = [&]() { return rng() % 3 == 0 ? edges[rng() % edges.size()] : rnd_valid(); };
  char line[200];
  for (int i = 0; i < 400; ++i) {
    // The ranges reach past the limits of each field, so many of these lines must come out as
    // INVALID.
    snprintf(line, sizeof line, "pack %d %d %d %d %d %d", uni(1968, 2035), uni(-1, 12),
             uni(0, 32), uni(0, 24), uni(0, 60), uni(0, 60));
    cs.lines.push_back(line);
  }
  // Spans in seconds, from one second to 70 years. The last is longer than the whole 64-year
  // range, so some sums must leave it.
  const int64_t spans[] = {1, 59, 60, 3600, 86400, 86400LL * 366, 86400LL * 365 * 70};
  for (int i = 0; i < 600; ++i) {
    int64_t s[4];
    for (auto &x : s) {
      int64_t m = spans[rng() % 7];
      x = (int64_t)(rng() % (uint64_t)(m + 1)) * (rng() % 2 ? 1 : -1);
    }
    if (i % 3 == 0) s[0] = s[1] = s[2] = 0;  // seconds only, across many boundaries
    // The spans are turned into whole days, hours and minutes. The remainder lost here does not
    // matter, because both sides work from the printed numbers.
    snprintf(line, sizeof line, "add %u %lld %lld %lld %lld", pick(), (long long)s[0] / 86400,
             (long long)s[1] / 3600, (long long)s[2] / 60, (long long)s[3]);
    cs.lines.push_back(line);
  }
  for (int i = 0; i < 200; ++i) {
    datetime_t v = pick();
    // Replaces the five day bits with 1 to 28, since datetime_add_months asserts on a later day.
    v = (v & ~(0x1Fu << 17)) | (uint32_t)uni(1, 28) << 17;
    snprintf(line, sizeof line, "months %u %d %d", v, uni(-70, 70), uni(-900, 900));
    cs.lines.push_back(line);
  }
  for (int i = 0; i < 300; ++i) {
    // One time in four b keeps the date of a and differs only in time of day, which gives
    // differences of less than a day.
    datetime_t a = pick(), b = rng() % 4 ? pick() : ((a & ~DATETIME_TIME_MASK) | (pick() & DATETIME_TIME_MASK));
    snprintf(line, sizeof line, "diff %u %u", a, b);
    cs.lines.push_back(line);
    snprintf(line, sizeof line, "wday %u", a);
    cs.lines.push_back(line);
  }
  // The last four names must be refused: two have the wrong case, one is too long and one is no
  // month.
  const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
                         "Sep", "Oct", "Nov", "Dec", "jan", "FEB", "Sept", "Xyz"};
  for (int i = 0; i < 300; ++i) {
    snprintf(line, sizeof line, "date %02d-%s-%04d", uni(0, 32), names[rng() % 16], uni(1968, 2035));
    cs.lines.push_back(line);
  }
  return cs;
}

// Answers each input line with one output line. unpack takes the bit fields apart and adds 1 to
// the month, and show turns years outside 1970 to 2033 into INVALID, because Python's own range is
// far wider. The datetimes are naive, so no time zone enters, and isoweekday() % 7 maps Sunday
// from 7 to 0.
const char kPython[] = R"PY(
import sys, datetime
MON = ["Jan","Feb","Mar","Apr","May","Jun","Jul","Aug","Sep","Oct","Nov","Dec"]
def unpack(v):
    return datetime.datetime(1970 + (v >> 26), ((v >> 22) & 15) + 1, (v >> 17) & 31,
                             (v >> 12) & 31, (v >> 6) & 63, v & 63)
def show(d):
    if d is None or not (1970 <= d.year <= 2033): return "INVALID"
    return "%02d-%s-%04d %02d:%02d.%02d" % (d.day, MON[d.month-1], d.year, d.hour, d.minute, d.second)
for line in sys.stdin:
    f = line.split()
    k = f[0]
    try:
        if k == "pack":
            y, mo, d, h, mi, s = map(int, f[1:])
            try: r = show(datetime.datetime(y, mo + 1, d, h, mi, s)) if mo >= 0 else "INVALID"
            except ValueError: r = "INVALID"
        elif k == "add":
            v, d, h, mi, s = map(int, f[1:])
            try: r = show(unpack(v) + datetime.timedelta(days=d, hours=h, minutes=mi, seconds=s))
            except OverflowError: r = "INVALID"
        elif k == "months":
            v, y, m = map(int, f[1:])
            d = unpack(v)
            t = (d.year + y) * 12 + (d.month - 1) + m
            r = show(d.replace(year=t // 12, month=t % 12 + 1)) if 1970 <= t // 12 <= 2033 else "INVALID"
        elif k == "diff":
            a, b = map(int, f[1:])
            r = str(int((unpack(a) - unpack(b)).total_seconds()))
        elif k == "wday":
            r = str(unpack(int(f[1])).isoweekday() % 7)
        elif k == "date":
            t = f[1]
            dd, mm, yy = t[0:2], t[3:-5], t[-4:]
            if len(t) != 11 or mm not in MON: r = "ERR"
            elif not 1970 <= int(yy) <= 2033: r = "ERR"
            else:
                try: r = show(datetime.datetime(int(yy), MON.index(mm) + 1, int(dd)))
                except ValueError: r = "ERR"
    except (ValueError, OverflowError):
        r = "INVALID"
    print(r)
)PY";

// Gives our answer to one case line in the same words as the Python script, so the two can be
// compared as strings. A line that matches no earlier keyword is taken as a date to parse.
std::string ours(const std::string &line) {
  std::istringstream in(line);
  std::string k;
  in >> k;
  if (k == "pack") {
    int y, mo, d, h, mi, s;
    in >> y >> mo >> d >> h >> mi >> s;
    datetime_t v = P(y, mo, d, h, mi, s);
    return v == DATETIME_INVALID ? "INVALID" : safe(v);
  }
  if (k == "add") {
    unsigned v;
    long long d, h, mi, s;
    in >> v >> d >> h >> mi >> s;
    datetime_t r = datetime_add(v, d, h, mi, s);
    return r == DATETIME_INVALID ? "INVALID" : safe(r);
  }
  if (k == "months") {
    unsigned v;
    int y, m;
    in >> v >> y >> m;
    datetime_t r = datetime_add_months(v, y, m);
    return r == DATETIME_INVALID ? "INVALID" : safe(r);
  }
  if (k == "diff") {
    unsigned a, b;
    in >> a >> b;
    return std::to_string(datetime_diff_packed(a, b));
  }
  if (k == "wday") {
    unsigned a;
    in >> a;
    return std::to_string(datetime_weekday(a));
  }
  std::string t;
  in >> t;
  datetime_t v;
  // A non-null result is an error message. Python only knows accepted or not, so the message is
  // reduced to ERR; the exact texts are checked in Parsing.
  return datetime_parse_date(t.c_str(), &v) ? "ERR" : safe(v);
}

TEST(Datetime, AgreesWithPythonInEveryZone) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/datetime_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/cases", script = std::string(dir) + "/check.py";
  case_set cs = make_cases();
  {
    FILE *f = fopen(in.c_str(), "w");
    for (auto &l : cs.lines) fprintf(f, "%s\n", l.c_str());
    // Closing flushes the buffered lines to disk before Python opens the file.
    fclose(f);
    f = fopen(script.c_str(), "w");
    fputs(kPython, f);
    fclose(f);
  }
  // Python runs once, as its answers do not depend on the zone, while ours are computed again
  // under each zone.
  std::istringstream expected(run("python3 " + script + " < " + in));
  std::vector<std::string> want;
  for (std::string l; std::getline(expected, l);) want.push_back(l);
  // If python3 is absent the output is empty. Stopping here also keeps want[i] below from reading
  // past the end.
  ASSERT_EQ(want.size(), cs.lines.size()) << "python3 failed";
  for (const char *zone : kZones) {
    zone_guard z(zone);
    int bad = 0;
    // Gives up on a zone after ten mismatches, so that one broken function does not flood the log.
    for (size_t i = 0; i < cs.lines.size() && bad < 10; ++i) {
      std::string got = ours(cs.lines[i]);
      if (got != want[i]) ++bad;
      EXPECT_EQ(got, want[i]) << zone << ": " << cs.lines[i];
    }
  }
  // rmdir removes only an empty directory, so both files go first.
  unlink(in.c_str());
  unlink(script.c_str());
  rmdir(dir);
}

TEST(Datetime, AgreesWithDateInEveryZone) {
  for (const char *zone : kZones) {
    zone_guard z(zone);
    char buf[DATETIME_TEXT_SIZE];
    std::string zone_text = datetime_zone_text(buf);
    std::string want = run("date +%z");
    // `date` ends its output with a newline, which is added to our text to match.
    EXPECT_EQ(zone_text + "\n", want) << zone;

    // The current local time, as `date` prints it in our form.
    std::string now = run("LC_ALL=C date '+%d-%b-%Y %H:%M.%S'");
    // Our clock is read right after `date` has finished, so the two times differ by little more
    // than the run time of that command.
    datetime_t ours = datetime_now_packed();
    // The text has 11 characters of date, a blank and 8 of time. On shorter output the substr
    // calls below could throw.
    ASSERT_GE(now.size(), 20u);
    datetime_t day, tod;
    ASSERT_EQ(datetime_parse_date(now.substr(0, 11).c_str(), &day), nullptr) << now;
    ASSERT_EQ(datetime_parse_time(now.substr(12, 8).c_str(), &tod), nullptr) << now;
    // The date came back as midnight, so its time bits are zero and can be filled from the parsed
    // time once the fixed date there is masked off.
    datetime_t theirs = day | (tod & DATETIME_TIME_MASK);
    int64_t d = datetime_diff_packed(ours, theirs);
    // Two seconds either way allow for starting the command and for a second that ticks over
    // between the readings.
    EXPECT_LE(d < 0 ? -d : d, 2) << zone << ": " << safe(ours) << " vs " << now;
  }
}

}  // namespace
