// Clocks and the runtime's one date format.
//
// Elapsed time comes from the monotonic clock (microseconds or
// milliseconds).  Calendar time is a packed 32-bit local date-time,
// datetime_t, covering 1970..2033 with one-second resolution:
//   (year-1970)<<26 | month(0..11)<<22 | day<<17 | hour<<12 | minute<<6 | second
// so packed values order like the times they stand for and the low 17 bits
// are the time of day.  DATETIME_INVALID (-1) is "no valid date" and
// DATETIME_ANY (-2) is "any date".  A time-of-day value (from
// datetime_parse_time) carries the date part 1970, month index 1, day 1.
//
// Everything here is a pure function of its arguments, the clocks and the
// time-zone settings (reentrant conversions), so any thread may call it.
// Text buffers must hold at least DATETIME_TEXT_SIZE bytes.
#ifndef LIB_QUILLON_C_DATETIME_H
#define LIB_QUILLON_C_DATETIME_H

#include <stdint.h>
#include <time.h>

typedef uint32_t datetime_t;

typedef struct datetime_tv_t {
  datetime_t packed;
  uint32_t microseconds;  // 0..999999
} datetime_tv_t;

#define DATETIME_INVALID ((datetime_t)0xFFFFFFFFu)
#define DATETIME_ANY ((datetime_t)0xFFFFFFFEu)
#define DATETIME_TIME_MASK ((datetime_t)0x1FFFFu)
#define DATETIME_TEXT_SIZE 40
#define DATETIME_YEAR_MIN 1970
#define DATETIME_YEAR_MAX 2033

// Field access (no validation).
static inline unsigned datetime_year(datetime_t dt) { return 1970u + (dt >> 26); }
static inline unsigned datetime_month(datetime_t dt) { return (dt >> 22) & 0xFu; }
static inline unsigned datetime_day(datetime_t dt) { return (dt >> 17) & 0x1Fu; }
static inline unsigned datetime_hour(datetime_t dt) { return (dt >> 12) & 0x1Fu; }
static inline unsigned datetime_minute(datetime_t dt) { return (dt >> 6) & 0x3Fu; }
static inline unsigned datetime_second(datetime_t dt) { return dt & 0x3Fu; }

// Clocks.
uint64_t datetime_now_us(void);
uint64_t datetime_now_ms(void);
uint64_t datetime_us_to_ms(uint64_t us);  // (us + 500) / 1000
void datetime_now(datetime_tv_t *tv);
datetime_t datetime_now_packed(void);
datetime_t datetime_today_packed(void);

// Building, validating and taking apart.
datetime_t datetime_pack(int year, int month, int day, int hour, int minute, int second);
bool datetime_valid(datetime_t dt);
bool datetime_time_valid(datetime_t dt);
void datetime_to_tm(datetime_t dt, struct tm *tm);
unsigned datetime_days_in_month(unsigned month, unsigned year);
unsigned datetime_seconds_of_day(datetime_t dt);
void datetime_strip_time(datetime_t *dt);
const char *datetime_month_name(unsigned month);
const char *datetime_day_name(unsigned day, bool short_form);
// Weekday 0 (Sunday) .. 6 of a valid value, -1 when it cannot be worked out.
int datetime_weekday(datetime_t dt);

// Arithmetic.  Results leaving 1970..2033 are DATETIME_INVALID.
datetime_t datetime_add(datetime_t dt, int64_t days, int64_t hours, int64_t minutes,
                        int64_t seconds);
datetime_t datetime_add_months(datetime_t dt, int years, int months);
bool datetime_time_between(datetime_t lo, datetime_t hi, datetime_t v);

// Differences (a minus b).
int64_t datetime_diff_packed(datetime_t a, datetime_t b);
double datetime_diff(const datetime_tv_t *tv1, const datetime_tv_t *tv2);
double datetime_age(const datetime_tv_t *tv);

// Text forms; each returns buf.
char *datetime_format_timestamp(const datetime_tv_t *tv, char *buf);  // 20140821 00:00:00.000
char *datetime_format_time(datetime_t dt, char *buf);                 // hh:mm.ss
char *datetime_format_date(datetime_t dt, char *buf);                 // dd-Mmm-yyyy
char *datetime_format_date_safe(datetime_t dt, char *buf);            // dd-Mmm-yyyy hh:mm.ss
char *datetime_zone_text(char *buf);                                  // +0100
char *datetime_format_full(datetime_t dt, char *buf);                 // date-safe and zone

// Parsers: null on success, else the reason; *dt is DATETIME_INVALID on failure.
const char *datetime_parse_time(const char *text, datetime_t *dt);
const char *datetime_parse_date(const char *text, datetime_t *dt);
const char *datetime_parse_date_or_any(const char *text, datetime_t *dt);

// A keep-running predicate that ignores its argument.
bool always_true(void *argument);

#endif
