// Parsing of the resolution and refresh-rate texts of the display settings.
#include "display/session_configuration.h"

#include "foundation/logging.h"

#include <cstdint>
#include <limits>
#include <locale>
#include <regex>
#include <stdexcept>

namespace display_device {

  namespace {

    // Returns the text without blanks at either end. If it is all blanks, the first loop carries
    // begin to end and the second never runs, so the result is empty, which both parsers take as
    // "no value".
    std::string trim(const std::string &text) {
      const std::locale locale;
      // This isspace overload takes a plain char with a locale, so bytes above 127 need no cast to
      // unsigned char as they would with the C function.
      auto is_blank = [&locale](char c) { return std::isspace(c, locale); };
      auto begin = text.begin();
      auto end = text.end();
      while (begin != end && is_blank(*begin)) {
        ++begin;
      }
      while (end != begin && is_blank(*(end - 1))) {
        --end;
      }
      return {begin, end};
    }

    // Digits only (the patterns make sure); throws std::out_of_range from 2^32 on.
    std::uint32_t to_u32(const std::string &digits) {
      // From 2^64 on, stoull itself throws std::out_of_range, so both kinds of overflow reach
      // convert_logged as the same exception. The check below must come before the cast, which
      // would turn 4294967297 into 1.
      const auto value = std::stoull(digits);
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        throw std::out_of_range("number does not fit 32 bits");
      }
      return static_cast<std::uint32_t>(value);
    }

    std::string without_leading_zeros(const std::string &digits) {
      const auto first = digits.find_first_not_of('0');
      return first == std::string::npos ? "0" : digits.substr(first);
    }

    // Drops the zeros that do not change the value: "940" becomes "94", and "000" becomes empty,
    // which decimal_fraction treats as a whole number.
    std::string without_trailing_zeros(const std::string &digits) {
      const auto last = digits.find_last_not_of('0');
      return last == std::string::npos ? "" : digits.substr(0, last + 1);
    }

    // Builds the fraction from the digits without floating point, so nothing is rounded: "59.940"
    // gives 5994/100 and "60.00" gives 60/1. The result is not reduced. The joined digits must fit
    // 32 bits too, so "5.123456789" throws although each part would fit.
    Fraction decimal_fraction(const std::string &integer_digits, const std::string &fraction_digits) {
      const auto integer = without_leading_zeros(integer_digits);
      const auto fraction = without_trailing_zeros(fraction_digits);
      if (fraction.empty()) {
        return {to_u32(integer), 1};
      }
      // 10^10 and more does not fit the denominator.
      if (fraction.size() > 9) {
        throw std::out_of_range("denominator does not fit 32 bits");
      }
      std::uint32_t denominator = 1;
      // Runs at most nine times, so the denominator ends at 1000000000 or less and cannot
      // overflow.
      for (std::size_t i = 0; i < fraction.size(); ++i) {
        denominator *= 10;
      }
      return {to_u32(integer + fraction), denominator};
    }

    // Runs a conversion of matched digits; a failure is logged with the text it came from.
    template <class Convert>
    bool convert_logged(const char *subject, const std::string &trimmed, Convert convert) {
      try {
        convert();
        return true;
      }
      catch (const std::out_of_range &) {
        BOOST_LOG(error_log) << "Failed to parse " << subject << " string " << trimmed << " (number out of range).";
      }
      catch (const std::exception &e) {
        BOOST_LOG(error_log) << "Failed to parse " << subject << " string " << trimmed << ":\n" << e.what();
      }
      return false;
    }

  }  // namespace

  bool parse_resolution(const std::string &text, std::optional<PixelSize> &target) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) {
      target.reset();
      return true;
    }

    static const std::regex pattern {R"(^(\d+)x(\d+)$)"};
    // match holds iterators into trimmed, which must therefore stay alive and unchanged until the
    // conversion has run.
    std::smatch match;
    if (!std::regex_match(trimmed, match, pattern)) {
      BOOST_LOG(error_log) << "Failed to parse resolution string " << trimmed << ". It must match a \"1920x1080\" pattern!";
      return false;
    }
    return convert_logged("resolution", trimmed, [&]() {
      // Both numbers are converted before the assignment, so an overflow in either leaves the
      // target as it was.
      target = PixelSize {to_u32(match[1].str()), to_u32(match[2].str())};
    });
  }

  bool parse_refresh_rate(const std::string &text, std::optional<FractionOrNumber> &target, bool decimals_allowed) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) {
      target.reset();
      return true;
    }

    static const std::regex with_decimals {R"(^(\d+)(?:\.(\d+))?$)"};
    static const std::regex whole_only {R"(^(\d+)$)"};
    std::smatch match;
    if (!std::regex_match(trimmed, match, decimals_allowed ? with_decimals : whole_only)) {
      BOOST_LOG(error_log) << "Failed to parse refresh rate string " << trimmed
                           << (decimals_allowed ? ". Must have a pattern of \"123\" or \"123.456\"!" : ". Must have a pattern of \"123\"!");
      return false;
    }
    return convert_logged("refresh rate", trimmed, [&]() {
      // Group 2 is unmatched for "60". "60." never gets here, because the pattern wants a digit
      // after the point.
      const std::string fraction = decimals_allowed && match[2].matched ? match[2].str() : std::string {};
      target = FractionOrNumber {decimal_fraction(match[1].str(), fraction)};
    });
  }

}  // namespace display_device
