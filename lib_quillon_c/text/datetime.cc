// Clocks, packed local date-times and their text forms (see datetime.h).
#include "lib_quillon_c/text/datetime.h"

#include <cinttypes>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "lib_quillon_c/core/rs_assert.h"

namespace {

// The index is the packed month, 0 for January to 11 for December. Each name must keep three
// letters, because datetime_parse_date compares exactly three bytes with this table.
const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed like tm_wday, with Sunday as 0. kDayShort must keep the same order.
const char *const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char *const kDayShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Stands in for every date text when the value is not a real date, so the formatters still leave a
// terminated string in the buffer.
const char kNonDate[] = "<non-date>";

// The century rule plays no part here: 2000, the one century year in range, is a leap year.
// Widening the range to 2100 would need the full rule.
bool is_leap(unsigned year) { return year % 4 == 0; }  // enough for 1970..2033

unsigned month_days(unsigned month, unsigned year) {
  static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 1 && is_leap(year)) return 29;
  return days[month];
}

// Nothing is checked or masked here. A field too large for its bits would spill into its
// neighbour, so callers pass only fields they have validated or carried into range.
datetime_t pack_fields(unsigned year, unsigned month, unsigned day, unsigned hour,
                       unsigned minute, unsigned second) {
  return (datetime_t)((year - 1970u) << 26 | month << 22 | day << 17 | hour << 12 |
                      minute << 6 | second);
}

// Floor division and the matching non-negative remainder, in 128 bits so
// that no sum of spans can overflow.
typedef __int128 wide_t;
void carry(wide_t *value, wide_t base, wide_t *into) {
  // Division in C++ truncates toward zero, so a negative value needs one more step down. For -61
  // with base 60, q is -1 and r is -1, which becomes r = 59 and q = -2.
  wide_t q = *value / base;
  wide_t r = *value % base;
  if (r < 0) {
    r += base;
    q -= 1;
  }
  *value = r;
  *into += q;
}

// mktime of a packed value read as local standard time; false on failure.
bool to_time(datetime_t dt, time_t *out) {
  struct tm tm;
  datetime_to_tm(dt, &tm);
  // A result of -1 is also a real time, one second before the epoch (00:59:59 on 1 January 1970 in
  // a zone one hour ahead of UTC). Clearing errno first lets the test below tell that from a
  // failure.
  errno = 0;
  time_t t = mktime(&tm);
  if (t == (time_t)-1 && errno != 0) return false;
  *out = t;
  return true;
}

// Goes through the checking datetime_pack, so a clock year outside the range or a leap second of
// 60 gives DATETIME_INVALID.
datetime_t pack_tm(const struct tm *tm) {
  return datetime_pack(tm->tm_year + 1900, tm->tm_mon, tm->tm_mday, tm->tm_hour, tm->tm_min,
                       tm->tm_sec);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Both characters must already be known to be digits, as the parsers ensure before calling.
unsigned two_digits(const char *p) { return (unsigned)(p[0] - '0') * 10u + (unsigned)(p[1] - '0'); }

}  // namespace

// Rounds to the nearest millisecond, halves upward: 1499 gives 1 and 1500 gives 2.
uint64_t datetime_us_to_ms(uint64_t us) { return (us + 500) / 1000; }

uint64_t datetime_now_ms(void) { return datetime_us_to_ms(datetime_now_us()); }

// Seconds and microseconds come from a single clock reading, so the two parts belong to the same
// instant. On failure packed is DATETIME_INVALID, which callers can test.
void datetime_now(datetime_tv_t *tv) {
  if (tv == nullptr) {
    RS_FAIL("NULL input!");
    return;
  }
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) {
    RS_FAIL("gettimeofday() failed! (errno=%d)", errno);
    tv->packed = DATETIME_INVALID;
    tv->microseconds = 0;
    return;
  }
  struct tm tm;
  time_t secs = now.tv_sec;
  tv->packed = localtime_r(&secs, &tm) ? pack_tm(&tm) : DATETIME_INVALID;
  tv->microseconds = (uint32_t)now.tv_usec;
}

datetime_t datetime_now_packed(void) {
  time_t now = time(nullptr);
  if (now == (time_t)-1) return DATETIME_INVALID;
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) return DATETIME_INVALID;
  return pack_tm(&tm);
}

datetime_t datetime_today_packed(void) {
  datetime_t dt = datetime_now_packed();
  // The invalid value must pass through unmasked. Clearing its low 17 bits would give 0xFFFE0000,
  // which no longer compares equal to DATETIME_INVALID.
  return dt == DATETIME_INVALID ? dt : dt & ~DATETIME_TIME_MASK;
}

datetime_t datetime_pack(int year, int month, int day, int hour, int minute, int second) {
  // Year and month are tested before the day, because month_days needs a month in range to index
  // its table.
  if (year < DATETIME_YEAR_MIN || year > DATETIME_YEAR_MAX) return DATETIME_INVALID;
  if (month < 0 || month > 11) return DATETIME_INVALID;
  if (day < 1 || (unsigned)day > month_days((unsigned)month, (unsigned)year)) return DATETIME_INVALID;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return DATETIME_INVALID;
  return pack_fields((unsigned)year, (unsigned)month, (unsigned)day, (unsigned)hour,
                     (unsigned)minute, (unsigned)second);
}

// Looks only at the time bits and ignores the date part. The tests are needed because five bits
// can hold hours up to 31, and six bits can hold minutes and seconds up to 63.
bool datetime_time_valid(datetime_t dt) {
  return datetime_hour(dt) <= 23 && datetime_minute(dt) <= 59 && datetime_second(dt) <= 59;
}

// The year needs no test, since its six bits cover exactly 1970..2033. DATETIME_INVALID and
// DATETIME_ANY both have 15 in the month bits, so both are rejected here.
bool datetime_valid(datetime_t dt) {
  unsigned month = datetime_month(dt);
  if (month > 11) return false;
  unsigned day = datetime_day(dt);
  if (day < 1 || day > month_days(month, datetime_year(dt))) return false;
  return datetime_time_valid(dt);
}

// Does not validate dt. The weekday and day of the year stay 0 until mktime fills them in.
void datetime_to_tm(datetime_t dt, struct tm *tm) {
  memset(tm, 0, sizeof *tm);
  // tm_year counts from 1900 and the packed year from 1970, hence the 70.
  tm->tm_year = (int)(dt >> 26) + 70;
  tm->tm_mon = (int)datetime_month(dt);
  tm->tm_mday = (int)datetime_day(dt);
  tm->tm_hour = (int)datetime_hour(dt);
  tm->tm_min = (int)datetime_minute(dt);
  tm->tm_sec = (int)datetime_second(dt);
  // Zero tells mktime to read the fields as standard time rather than work out whether daylight
  // saving applies.
  tm->tm_isdst = 0;
}

// The text is static and must not be freed; a month above 11 gives null.
const char *datetime_month_name(unsigned month) {
  if (month > 11) {
    RS_FAIL("Bad month number.");
    return nullptr;
  }
  return kMonthNames[month];
}

const char *datetime_day_name(unsigned day, bool short_form) {
  if (day > 6) {
    RS_FAIL("Bad argument.");
    return nullptr;
  }
  return short_form ? kDayShort[day] : kDayNames[day];
}

// Takes the full calendar year, such as 2016, and a month from 0. A result of 0 means a bad
// argument, as no month has 0 days.
unsigned datetime_days_in_month(unsigned month, unsigned year) {
  if (month > 11) {
    RS_FAIL("Bad month.");
    datetime_month_name(month);
    return 0;
  }
  if (year < DATETIME_YEAR_MIN) {
    RS_FAIL("Year too small.");
    return 0;
  }
  if (year > DATETIME_YEAR_MAX) {
    RS_FAIL("Year too big.");
    return 0;
  }
  return month_days(month, year);
}

unsigned datetime_seconds_of_day(datetime_t dt) {
  return datetime_hour(dt) * 3600u + datetime_minute(dt) * 60u + datetime_second(dt);
}

// An invalid value is left unchanged, so the special values keep their meaning.
void datetime_strip_time(datetime_t *dt) {
  if (!datetime_valid(*dt)) {
    RS_FAIL("Argument date is illegal.");
    return;
  }
  *dt &= ~DATETIME_TIME_MASK;
}

int datetime_weekday(datetime_t dt) {
  if (!datetime_valid(dt)) {
    RS_FAIL("Argument date is illegal.");
    return -1;
  }
  struct tm tm;
  datetime_to_tm(dt, &tm);
  tm.tm_hour = 12;  // noon: no zone offset or DST gap can move the day
  errno = 0;
  // mktime is called for its side effect: it works out tm_wday from the date fields. The time it
  // returns serves only to detect failure.
  time_t t = mktime(&tm);
  if (t == (time_t)-1 && errno != 0) {
    RS_FAIL("Bad datetime.");
    return -1;
  }
  if (tm.tm_wday < 0 || tm.tm_wday > 6) {
    RS_FAIL("Bad result.");
    return -1;
  }
  return tm.tm_wday;
}

// Works on the calendar fields alone, without the time zone, so one day keeps the same clock time.
// For 31-Dec-2014 23:59:50 plus 20 seconds, second 70 becomes 10, the minute and hour carry to 0,
// and the one-day span leads to 1-Jan-2015 00:00:10.
datetime_t datetime_add(datetime_t dt, int64_t days, int64_t hours, int64_t minutes,
                        int64_t seconds) {
  if (!datetime_valid(dt)) {
    RS_FAIL("Argument date is illegal.");
    return DATETIME_INVALID;
  }
  int64_t year = datetime_year(dt), month = datetime_month(dt), day = datetime_day(dt);
  wide_t second = (wide_t)datetime_second(dt) + seconds;
  wide_t minute = (wide_t)datetime_minute(dt) + minutes;
  wide_t hour = (wide_t)datetime_hour(dt) + hours;
  wide_t span = days;
  // The order matters: each carry adds to the next larger unit, which must be complete before it
  // is reduced itself. Negative amounts borrow the same way.
  carry(&second, 60, &minute);
  carry(&minute, 60, &hour);
  carry(&hour, 24, &span);
  // One day at a time: the range holds about 23,400 days, so any longer
  // span leaves it.
  if (span > 25000 || span < -25000) return DATETIME_INVALID;
  // Narrowing is possible only after the range test above.
  days = (int64_t)span;
  while (days > 0) {
    if (++day > month_days((unsigned)month, (unsigned)year)) {
      day = 1;
      if (++month == 12) {
        month = 0;
        if (++year > DATETIME_YEAR_MAX) return DATETIME_INVALID;
      }
    }
    --days;
  }
  // Stepping back from day 1 moves the month, and if needed the year, before the new day is looked
  // up. From 1-Mar-2016 the month becomes February 2016 and the day 29.
  while (days < 0) {
    if (--day == 0) {
      if (--month < 0) {
        month = 11;
        if (--year < DATETIME_YEAR_MIN) return DATETIME_INVALID;
      }
      day = month_days((unsigned)month, (unsigned)year);
    }
    ++days;
  }
  return pack_fields((unsigned)year, (unsigned)month, (unsigned)day, (unsigned)hour,
                     (unsigned)minute, (unsigned)second);
}

datetime_t datetime_add_months(datetime_t dt, int years, int months) {
  if (!datetime_valid(dt)) {
    RS_FAIL("Argument date is illegal.");
    return DATETIME_INVALID;
  }
  // Each month has at least 28 days, so a day up to 28 exists in whatever month the result lands
  // on and never needs adjusting.
  if (datetime_day(dt) > 28) {
    RS_FAIL("Bad day.");
    return DATETIME_INVALID;
  }
  wide_t month = (wide_t)datetime_month(dt) + months;
  wide_t year_field = (wide_t)(dt >> 26) + years;
  // Months may be negative. January 2015 minus one month has month -1 and year field 45; the carry
  // makes them 11 and 44, December 2014.
  carry(&month, 12, &year_field);
  // Must come before the shift below, where a year field outside six bits would be cut off and
  // appear as some other year.
  if (year_field < 0 || year_field > 63) return DATETIME_INVALID;
  // The low 22 bits, day and time of day, are copied over unchanged.
  datetime_t result = (datetime_t)((uint32_t)year_field << 26 | (uint32_t)month << 22 |
                                   (dt & ((1u << 22) - 1)));
  if (!datetime_valid(result)) {
    RS_FAIL("result date is illegal.");
    return DATETIME_INVALID;
  }
  return result;
}

bool datetime_time_between(datetime_t lo, datetime_t hi, datetime_t v) {
  if (!datetime_time_valid(lo)) RS_FAIL("arg_lo.");
  if (!datetime_time_valid(hi)) RS_FAIL("Bad time: arg_hi.");
  if (!datetime_time_valid(v)) RS_FAIL("Bad time: arg_v.");
  // Date parts are dropped, so values from different days compare by clock time alone.
  lo &= DATETIME_TIME_MASK;
  hi &= DATETIME_TIME_MASK;
  v &= DATETIME_TIME_MASK;
  // Both ends are included. When lo is later than hi the interval runs past midnight: with 22:00
  // to 06:00, both 23:00 and 05:00 are inside and 12:00 is not.
  if (hi >= lo) return lo <= v && v <= hi;
  return v >= lo || v <= hi;
}

// Gives seconds, positive when a is later. A failure also gives 0, so the result alone cannot tell
// it from equal times.
int64_t datetime_diff_packed(datetime_t a, datetime_t b) {
  if (!datetime_valid(a)) {
    RS_FAIL("dt1 is illegal.");
    return 0;
  }
  if (!datetime_valid(b)) {
    RS_FAIL("dt2 is illegal.");
    return 0;
  }
  // Within one day the clock readings are subtracted directly, with no need for mktime or the time
  // zone.
  if ((a & ~DATETIME_TIME_MASK) == (b & ~DATETIME_TIME_MASK))
    return (int64_t)datetime_seconds_of_day(a) - (int64_t)datetime_seconds_of_day(b);
  time_t ta, tb;
  if (!to_time(a, &ta)) {
    RS_FAIL("Tm1 didn't convert properly.");
    return 0;
  }
  if (!to_time(b, &tb)) {
    RS_FAIL("Tm2 didn't convert properly.");
    return 0;
  }
  return (int64_t)difftime(ta, tb);
}

// Unlike datetime_diff_packed, this converts both values with mktime even on the same day, then
// adds the microseconds as a fraction of a second.
double datetime_diff(const datetime_tv_t *tv1, const datetime_tv_t *tv2) {
  if (tv1 == nullptr) {
    RS_FAIL("p_dt_tv1 is NULL!");
    return 0;
  }
  if (tv2 == nullptr) {
    RS_FAIL("p_dt_tv2 is NULL!");
    return 0;
  }
  if (!datetime_valid(tv1->packed)) {
    RS_FAIL("dt1 is illegal.");
    return 0;
  }
  if (!datetime_valid(tv2->packed)) {
    RS_FAIL("dt2 is illegal.");
    return 0;
  }
  time_t t1, t2;
  if (!to_time(tv1->packed, &t1)) {
    RS_FAIL("tm1 didn't convert properly.");
    return 0;
  }
  if (!to_time(tv2->packed, &t2)) {
    RS_FAIL("tm2 didn't convert properly.");
    return 0;
  }
  double s1 = (double)t1 + tv1->microseconds / 1000000.0;
  double s2 = (double)t2 + tv2->microseconds / 1000000.0;
  return s1 - s2;
}

// Positive when tv lies in the past. It uses calendar time, so setting the system clock changes
// the result. A null or invalid tv is reported by datetime_diff and gives 0.
double datetime_age(const datetime_tv_t *tv) {
  datetime_tv_t now;
  datetime_now(&now);
  return datetime_diff(&now, tv);
}

// An invalid value gives the placeholder without a report, unlike datetime_format_time and
// datetime_format_date.
char *datetime_format_timestamp(const datetime_tv_t *tv, char *buf) {
  datetime_t dt = tv->packed;
  if (!datetime_valid(dt)) {
    snprintf(buf, DATETIME_TEXT_SIZE, "%s", kNonDate);
    return buf;
  }
  // Microseconds are cut, not rounded: 999999 prints as 999, where rounding would need a fourth
  // digit.
  snprintf(buf, DATETIME_TEXT_SIZE, "%04u%02u%02u %02u:%02u:%02u.%03u", datetime_year(dt),
           datetime_month(dt) + 1, datetime_day(dt), datetime_hour(dt), datetime_minute(dt),
           datetime_second(dt), (unsigned)(tv->microseconds / 1000u));
  return buf;
}

// The date part must be valid too, although only the time is printed. Values from
// datetime_parse_time meet this.
char *datetime_format_time(datetime_t dt, char *buf) {
  if (!datetime_valid(dt)) {
    RS_FAIL("Illegal date.");
    snprintf(buf, DATETIME_TEXT_SIZE, "%s", kNonDate);
    return buf;
  }
  snprintf(buf, DATETIME_TEXT_SIZE, "%02u:%02u.%02u", datetime_hour(dt), datetime_minute(dt),
           datetime_second(dt));
  return buf;
}

char *datetime_format_date(datetime_t dt, char *buf) {
  if (!datetime_valid(dt)) {
    RS_FAIL("Illegal date.");
    snprintf(buf, DATETIME_TEXT_SIZE, "%s", kNonDate);
    return buf;
  }
  snprintf(buf, DATETIME_TEXT_SIZE, "%02u-%s-%04u", datetime_day(dt),
           kMonthNames[datetime_month(dt)], datetime_year(dt));
  return buf;
}

// Testing here first keeps the two helpers from reporting, so this form suits values that may be
// DATETIME_INVALID or DATETIME_ANY.
char *datetime_format_date_safe(datetime_t dt, char *buf) {
  if (!datetime_valid(dt)) {
    snprintf(buf, DATETIME_TEXT_SIZE, "%s", kNonDate);
    return buf;
  }
  // Each part needs its own buffer, since both calls finish before snprintf reads either text, and
  // its source must not overlap buf.
  char date[DATETIME_TEXT_SIZE], tod[DATETIME_TEXT_SIZE];
  snprintf(buf, DATETIME_TEXT_SIZE, "%s %s", datetime_format_date(dt, date),
           datetime_format_time(dt, tod));
  return buf;
}

char *datetime_zone_text(char *buf) {
  // Written first, so that each early return leaves this text as the answer for an unknown offset.
  snprintf(buf, DATETIME_TEXT_SIZE, "+????");
  time_t now = time(nullptr);
  struct tm local_tm, utc_tm;
  if (now == (time_t)-1 || localtime_r(&now, &local_tm) == nullptr ||
      gmtime_r(&now, &utc_tm) == nullptr)
    return buf;
  datetime_t local = pack_tm(&local_tm), utc = pack_tm(&utc_tm);
  if (local == DATETIME_INVALID || utc == DATETIME_INVALID) return buf;
  // Both values describe the same instant, so their difference is the zone offset. A difference of
  // 19800 seconds is 330 minutes and prints as +0530.
  int64_t minutes = datetime_diff_packed(local, utc) / 60;
  char sign = '+';
  // The sign is split off so that hours and minutes are both computed from a positive number: -210
  // gives -0330.
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  uint64_t hours = (uint64_t)minutes / 60;
  if (hours > 24) return buf;
  int n = snprintf(buf, DATETIME_TEXT_SIZE, "%c%02" PRIu64 "%02" PRIu64, sign, hours,
                   (uint64_t)minutes % 60);
  RS_ASSERT(n == 5, "Result.");
  return buf;
}

// The zone text is worked out from the current clock and does not depend on dt.
char *datetime_format_full(datetime_t dt, char *buf) {
  if (!datetime_valid(dt)) {
    RS_FAIL("Illegal date.");
    snprintf(buf, DATETIME_TEXT_SIZE, "%s", kNonDate);
    return buf;
  }
  char date[DATETIME_TEXT_SIZE], zone[DATETIME_TEXT_SIZE];
  snprintf(buf, DATETIME_TEXT_SIZE, "%s %s", datetime_format_date_safe(dt, date),
           datetime_zone_text(zone));
  return buf;
}

const char *datetime_parse_time(const char *text, datetime_t *dt) {
  *dt = DATETIME_INVALID;
  // The length is tested first, which keeps all the fixed positions read after it inside the
  // string.
  if (strlen(text) != 8 || !is_digit(text[0]) || !is_digit(text[1]) || text[2] != ':' ||
      !is_digit(text[3]) || !is_digit(text[4]) || text[5] != '.' || !is_digit(text[6]) ||
      !is_digit(text[7]))
    return "Time format is hh:mm.ss.";
  unsigned hour = two_digits(text), minute = two_digits(text + 3), second = two_digits(text + 6);
  if (hour > 23) return "Hour must be in the range [0,23].";
  if (minute > 59) return "Minute must be in the range [0,59].";
  if (second > 59) return "Second must be in the range [0,59].";
  // The filler date makes the result pass datetime_valid, so it can be given to the formatters and
  // to datetime_time_between.
  datetime_t v = datetime_pack(1970, 1, 1, (int)hour, (int)minute, (int)second);
  if (v == DATETIME_INVALID) return "Illegal time.";
  *dt = v;
  return nullptr;
}

const char *datetime_parse_date(const char *text, datetime_t *dt) {
  *dt = DATETIME_INVALID;
  if (strlen(text) != 11 || !is_digit(text[0]) || !is_digit(text[1]) || text[2] != '-' ||
      !is_letter(text[3]) || !is_letter(text[4]) || !is_letter(text[5]) || text[6] != '-' ||
      !is_digit(text[7]) || !is_digit(text[8]) || !is_digit(text[9]) || !is_digit(text[10]))
    return "Date format is dd-Mmm-yyyy.";
  // The comparison is case-sensitive: "jan" passes the letter test above but matches no name,
  // leaving -1.
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (memcmp(text + 3, kMonthNames[i], 3) == 0) month = i;
  if (month < 0) return "Unknown month. Use Jan, Feb, etc.";
  unsigned year = two_digits(text + 7) * 100u + two_digits(text + 9);
  if (year < DATETIME_YEAR_MIN || year > DATETIME_YEAR_MAX)
    return "Year must be in the range [1970,2033].";
  datetime_t v = datetime_pack((int)year, month, (int)two_digits(text), 0, 0, 0);
  // The day has only been checked for being two digits, so days such as 00 or 31-Feb are caught
  // here by datetime_pack.
  if (v == DATETIME_INVALID) return "Non-existent date.";
  *dt = v;
  return nullptr;
}

// DATETIME_ANY does not pass datetime_valid, so callers must compare for it before doing
// arithmetic or formatting.
const char *datetime_parse_date_or_any(const char *text, datetime_t *dt) {
  if (strcmp(text, "*") == 0) {
    *dt = DATETIME_ANY;
    return nullptr;
  }
  return datetime_parse_date(text, dt);
}

bool always_true(void *) { return true; }
