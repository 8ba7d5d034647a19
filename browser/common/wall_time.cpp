#include "common/wall_time.h"

#include <cstdio>
#include <ctime>

namespace quillmere {

  namespace {
    std::string offset_text(long offset_seconds) {
      if (offset_seconds == 0) {
        return "Z";
      }
      char text[8];
      auto magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
      std::snprintf(text, sizeof(text), "%c%02ld:%02ld", offset_seconds < 0 ? '-' : '+', magnitude / 3600, (magnitude / 60) % 60);
      return text;
    }

    std::string format(wall_time t, bool with_fraction) {
      auto since = t.time_since_epoch();
      auto seconds = std::chrono::floor<std::chrono::seconds>(since);
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
      std::time_t whole = static_cast<std::time_t>(seconds.count());
      std::tm local {};
      localtime_r(&whole, &local);
      char text[64];
      std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
      std::string result = text;
      if (with_fraction && nanos > 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof(fraction), ".%09lld", static_cast<long long>(nanos));
        std::string digits = fraction;
        while (digits.back() == '0') {
          digits.pop_back();
        }
        result += digits;
      }
      return result + offset_text(local.tm_gmtoff);
    }

    bool read_digits(std::string_view text, std::size_t at, std::size_t count, int &value) {
      if (at + count > text.size()) {
        return false;
      }
      value = 0;
      for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
          return false;
        }
        value = value * 10 + (text[i] - '0');
      }
      return true;
    }
  }  // namespace

  std::string rfc3339(wall_time t) {
    return format(t, false);
  }

  std::string rfc3339_nano(const moment &t) {
    if (!t) {
      return "0001-01-01T00:00:00Z";
    }
    return format(*t, true);
  }

  std::optional<moment> parse_rfc3339(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !read_digits(text, 5, 2, month) || text[7] != '-' ||
        !read_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') || !read_digits(text, 11, 2, hour) || text[13] != ':' ||
        !read_digits(text, 14, 2, minute) || text[16] != ':' || !read_digits(text, 17, 2, second)) {
      return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
      return std::nullopt;
    }
    std::size_t at = 19;
    long long nanos = 0;
    if (at < text.size() && text[at] == '.') {
      ++at;
      int digits = 0;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (digits < 9) {
          nanos = nanos * 10 + (text[at] - '0');
        }
        ++digits;
        ++at;
      }
      if (digits == 0) {
        return std::nullopt;
      }
      for (int i = digits; i < 9; ++i) {
        nanos *= 10;
      }
    }
    long offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
      offset = 0;
    }
    else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
      int hours = 0, minutes = 0;
      if (!read_digits(text, at + 1, 2, hours) || !read_digits(text, at + 4, 2, minutes) || hours > 23 || minutes > 59) {
        return std::nullopt;
      }
      offset = (hours * 3600L + minutes * 60L) * (text[at] == '-' ? -1 : 1);
    }
    else {
      return std::nullopt;
    }
    if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && nanos == 0 && offset == 0) {
      return moment {};
    }
    auto days = std::chrono::sys_days(std::chrono::year(year) / month / day);
    if (!std::chrono::year_month_day(days).ok()) {
      return std::nullopt;
    }
    auto when = std::chrono::time_point_cast<wall_clock::duration>(days + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                                                                   std::chrono::seconds(second) - std::chrono::seconds(offset) +
                                                                   std::chrono::nanoseconds(nanos));
    return moment {when};
  }

  std::string duration_text(std::chrono::nanoseconds d) {
    auto count = d.count();
    if (count == 0) {
      return "0s";
    }
    std::string sign = count < 0 ? "-" : "";
    auto magnitude = count < 0 ? -count : count;
    char text[64];
    if (magnitude < 1000000000LL) {
      if (magnitude < 1000) {
        std::snprintf(text, sizeof(text), "%lldns", static_cast<long long>(magnitude));
      }
      else if (magnitude < 1000000) {
        std::snprintf(text, sizeof(text), "%gµs", static_cast<double>(magnitude) / 1e3);
      }
      else {
        std::snprintf(text, sizeof(text), "%gms", static_cast<double>(magnitude) / 1e6);
      }
      return sign + text;
    }
    auto hours = magnitude / 3600000000000LL;
    auto minutes = (magnitude / 60000000000LL) % 60;
    auto seconds = static_cast<double>(magnitude % 60000000000LL) / 1e9;
    if (hours > 0) {
      std::snprintf(text, sizeof(text), "%lldh%lldm%gs", static_cast<long long>(hours), static_cast<long long>(minutes), seconds);
    }
    else if (minutes > 0) {
      std::snprintf(text, sizeof(text), "%lldm%gs", static_cast<long long>(minutes), seconds);
    }
    else {
      std::snprintf(text, sizeof(text), "%gs", seconds);
    }
    return sign + text;
  }

}  // namespace quillmere
