/*
 * Converts between RFC 3339 text and Timestamp, which is whole seconds since the Unix epoch plus a
 * nanosecond part that is always added. It also converts Timestamp to and from Unix microseconds,
 * Unix nanoseconds and system_clock time points. Parsing runs a Cursor over the text field by
 * field, checks the ranges, turns the civil date into a day count with days_from_civil and
 * subtracts the offset to reach UTC. Formatting goes the other way: format_date_time floors the
 * seconds into days and civil_from_days recovers the date. Each place that splits a signed count
 * uses floor division, so the nanosecond part stays in 0..999'999'999.
 */
#include "platform/rfc3339.hpp"

#include <limits>

#include <fmt/format.h>

namespace tarquen::platform {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 in the proleptic Gregorian calendar, after Howard Hinnant's days_from_civil:
// counting from 1 March puts the leap day last, which makes the month lengths a closed formula.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February move to the previous year so that the year starts on 1 March: 2000-01-15
  // is computed as year 1999, shifted month 10.
  year -= month <= 2 ? 1 : 0;
  // Floor division for negative years: year -1 gives era -1, not 0, so year_of_era stays in
  // 0..399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Day of the shifted year, with March as 0: 1 March gives (153*0+2)/5 + 0 = 0, and 1 April gives
  // (153*1+2)/5 = 31.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 2000-03-01: era 5 and day_of_era 0, so 5*146097 - 719468 = 11017, the value the
  // static_assert below checks; the subtraction puts 1970-01-01 at day 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil, traced for -1: days 719467, era 4, day_of_era 135079, year_of_era
// 369, day_of_year 305, shifted_month 9, so day 31, month 12 and year 369 + 1600 = 1969.
constexpr CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  // Floor division again, so day_of_era is never negative.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  // Shifted months 0..9 are March to December; 10 and 11 are January and February, which belong to
  // the next civil year, hence the +1 to the year below.
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12 &&
              civil_from_days(-1).day == 31);

constexpr bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Indexes kDays by month - 1, so month must be 1..12; parse_rfc3339 checks the month before it
// asks for the day count.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Reads the text left to right. pos_ only moves past characters that exist, provided skip follows
// a peek that returned one, so the subtraction in digits never wraps.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Reads exactly `count` ASCII digits.
  bool digits(std::size_t count, unsigned& value) {
    // The length is checked before any read. On any failure pos_ stays put, because it moves only
    // after all digits have matched.
    if (text_.size() - pos_ < count) return false;
    unsigned result = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      result = result * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += count;
    value = result;
    return true;
  }

  bool literal(char expected) {
    if (pos_ < text_.size() && text_[pos_] == expected) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::optional<char> peek() const {
    return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt;
  }
  void skip() { ++pos_; }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

Error invalid(std::string_view reason) {
  return make_error(fmt::format("Invalid RFC 3339 date-time: {}", reason));
}

// Callers pass a nanosecond part already in 0..999'999'999, so the narrowing cast loses nothing.
Timestamp make_timestamp(std::int64_t seconds, std::int64_t nanoseconds) {
  return Timestamp{seconds, static_cast<std::uint32_t>(nanoseconds)};
}

std::string format_date_time(const Timestamp& ts) {
  // Floor division: for seconds -1, (-1 - 86400 + 1) / 86400 = -1, so second_of_day is 86399 and
  // the text reads 1969-12-31T23:59:59 rather than a negative time of day 0.
  const std::int64_t days =
      ts.seconds >= 0 ? ts.seconds / kSecondsPerDay : (ts.seconds - kSecondsPerDay + 1) / kSecondsPerDay;
  const std::int64_t second_of_day = ts.seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  // Four digits keep the year in 0..9999, which keeps every sum below far inside int64.
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') ||
      !in.digits(2, day)) {
    return invalid("expected a date YYYY-MM-DD");
  }
  if (!in.literal('T') && !in.literal('t')) return invalid("expected 'T' between date and time");
  if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') ||
      !in.digits(2, second)) {
    return invalid("expected a time hh:mm:ss");
  }
  // Ranges are checked only once the whole date-time has been read. The month is checked before
  // the day, because days_in_month needs a valid month.
  if (month < 1 || month > 12) return invalid("month out of range");
  if (day < 1 || day > days_in_month(year, month)) return invalid("day out of range");
  if (hour > 23) return invalid("hour out of range");
  if (minute > 59) return invalid("minute out of range");
  // Second 60 passes. The sum below carries it into the next minute, so 23:59:60Z gives the same
  // seconds as 00:00:00Z of the next day.
  if (second > 60) return invalid("second out of range");

  std::int64_t nanoseconds = 0;
  if (in.literal('.')) {
    // RFC 3339 puts no limit on the fraction; digits below the nanosecond are dropped (rounding down),
    // as a later conversion to microseconds drops those below the microsecond.
    int count = 0;
    for (auto c = in.peek(); c && *c >= '0' && *c <= '9'; c = in.peek()) {
      // Only the first nine digits are accumulated. Later ones are consumed but ignored, so
      // nanoseconds never exceeds 999'999'999.
      if (++count <= 9) nanoseconds = nanoseconds * 10 + (*c - '0');
      in.skip();
    }
    if (count == 0) return invalid("expected fraction digits after '.'");
    // Scales a short fraction: ".5" has count 1, so 5 is multiplied by 10 eight times, giving
    // 500'000'000 ns.
    for (int i = count; i < 9; ++i) nanoseconds *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (!in.literal('Z') && !in.literal('z')) {
    int sign = 0;
    if (in.literal('+')) {
      sign = 1;
    } else if (in.literal('-')) {
      sign = -1;
    } else {
      return invalid("expected 'Z' or an offset +hh:mm");
    }
    unsigned offset_hour = 0, offset_minute = 0;
    if (!in.digits(2, offset_hour) || !in.literal(':') || !in.digits(2, offset_minute)) {
      return invalid("expected an offset +hh:mm");
    }
    if (offset_hour > 23 || offset_minute > 59) return invalid("offset out of range");
    // "+05:30" gives 19800 s. Subtracting it below turns local 10:00+05:30 into 04:30Z.
    offset_seconds = sign * static_cast<std::int64_t>(offset_hour * 3600 + offset_minute * 60);
  }
  // Any text after the zone, even a space, rejects the whole input.
  if (!in.at_end()) return invalid("unexpected text after the offset");

  const std::int64_t local_seconds =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return make_timestamp(local_seconds - offset_seconds, nanoseconds);
}

std::int64_t to_unix_micros(const Timestamp& ts) {
  // nanoseconds is never negative, so truncating it is already the floor of the whole instant.
  std::int64_t seconds = ts.seconds;
  std::int64_t fraction = ts.nanoseconds / 1000;
  // For 1969-12-31T23:59:59.9999995Z: seconds -1 and fraction 999'999 become seconds 0 and
  // fraction -1, so the result is -1.
  if (seconds < 0 && fraction > 0) {  // as in to_unix_nanos: keep the intermediate product in range
    seconds += 1;
    fraction -= 1'000'000;
  }
  std::int64_t micros = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000}, &micros) ||
      __builtin_add_overflow(micros, fraction, &micros)) {
    // Saturates toward the sign of the instant.
    return ts.seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                          : std::numeric_limits<std::int64_t>::max();
  }
  return micros;
}

std::optional<std::int64_t> to_unix_nanos(const Timestamp& ts) {
  // Near the lower limit the whole seconds alone overflow although the instant fits (the smallest one is
  // -9223372037 s + 145224192 ns), so a positive fraction is taken from the next second instead.
  std::int64_t seconds = ts.seconds;
  std::int64_t fraction = ts.nanoseconds;
  // Example: -1 s + 500'000'000 ns becomes 0 s and -500'000'000, so the result is -500'000'000 ns.
  if (seconds < 0 && fraction > 0) {
    seconds += 1;
    fraction -= kNanosPerSecond;
  }
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos) ||
      __builtin_add_overflow(nanos, fraction, &nanos)) {
    return std::nullopt;
  }
  return nanos;
}

Timestamp from_unix_micros(std::int64_t micros) {
  // Division truncates toward zero, so a negative remainder is moved up: -1 µs gives seconds 0 and
  // rest -1, then seconds -1 and rest 999'999, which is 999'999'000 ns.
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    --seconds;
    rest += 1'000'000;
  }
  return make_timestamp(seconds, rest * 1000);
}

Timestamp from_time_point(std::chrono::system_clock::time_point time) {
  // The same floor split as from_unix_micros, done on the nanosecond count of the time point.
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = nanos / kNanosPerSecond;
  std::int64_t rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    --seconds;
    rest += kNanosPerSecond;
  }
  return make_timestamp(seconds, rest);
}

std::string format_rfc3339_seconds(const Timestamp& ts) { return format_date_time(ts) + "Z"; }

std::string format_rfc3339_seconds(std::chrono::system_clock::time_point time) {
  return format_rfc3339_seconds(from_time_point(time));
}

std::string format_rfc3339_auto(const Timestamp& ts) {
  std::string out = format_date_time(ts);
  const std::uint32_t nanos = ts.nanoseconds;
  // Picks the shortest group of three that is exact: 500'000'000 gives ".500", 1'000 gives
  // ".000001" and 1 gives ".000000001".
  if (nanos == 0) {
    // No fraction at all, not ".000".
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1000 == 0) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_auto(std::chrono::system_clock::time_point time) {
  return format_rfc3339_auto(from_time_point(time));
}

}  // namespace tarquen::platform
