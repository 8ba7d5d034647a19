/*
 * Parses the head of an HTTP request from a stream and splits a query string into decoded
 * arguments. parse_request_head reads the request line, takes it apart and then collects the
 * header lines. It writes its outputs only once the request line is accepted, so a false result
 * leaves them as they were. parse_query_string is a separate step on the raw query text, and it
 * decodes values but not names.
 */
#include "httpkit/request_head.h"

#include <cstdlib>

namespace httpkit {

  namespace {

    struct request_line {
      std::string method, path, query_string, http_version;
    };

    // For "GET /a?b=1 HTTP/1.1" followed by CR this yields method "GET", path "/a", query "b=1"
    // and version "1.1". Nothing is written to out until all checks have passed.
    bool split_request_line(const std::string &line, request_line &out) {
      auto first_space = line.find(' ');
      if (first_space == std::string::npos) {
        return false;
      }
      auto query_mark = std::string::npos;
      auto second_space = first_space + 1;
      for (; second_space < line.size() && line[second_space] != ' '; ++second_space) {
        // A "?" that ends the line cannot start a query; later ones are ordinary bytes.
        if (line[second_space] == '?' && query_mark == std::string::npos && second_space + 1 < line.size()) {
          query_mark = second_space;
        }
      }
      // The scan also stops at the end of the line, which means there was no second space and so
      // no version.
      if (second_space >= line.size()) {
        return false;
      }
      auto slash = line.find('/', second_space + 1);
      if (slash == std::string::npos || line.compare(second_space + 1, slash - second_space - 1, "HTTP") != 0) {
        return false;
      }

      out.method = line.substr(0, first_space);
      if (query_mark == std::string::npos) {
        out.path = line.substr(first_space + 1, second_space - first_space - 1);
        out.query_string.clear();
      }
      else {
        out.path = line.substr(first_space + 1, query_mark - first_space - 1);
        out.query_string = line.substr(query_mark + 1, second_space - query_mark - 1);
      }
      // The last byte of the line is taken to be the CR of its CRLF.
      auto version_start = slash + 1;
      out.http_version = version_start + 1 < line.size() ? line.substr(version_start, line.size() - version_start - 1) : std::string {};
      return true;
    }

    // getline removes only the LF, so the blank line of a CRLF head arrives as a lone CR. It has
    // no colon, and the first line without a colon ends the headers.
    void read_header_lines(std::istream &stream, header_map &headers) {
      std::string line;
      while (std::getline(stream, line) && !line.empty()) {
        auto colon = line.find(':');
        if (colon == std::string::npos) {
          return;
        }
        if (colon + 1 >= line.size()) {
          continue;
        }
        auto value_start = colon + 1;
        // Stops before the last byte, which is normally the CR, so value_start stays inside the
        // line even when the value is all spaces. Only leading spaces are dropped; tabs and
        // trailing spaces stay in the value.
        while (value_start + 1 < line.size() && line[value_start] == ' ') {
          ++value_start;
        }
        auto value_end = line.back() == '\r' ? line.size() - 1 : line.size();
        auto value = value_start < value_end ? line.substr(value_start, value_end - value_start) : std::string {};
        headers.emplace(line.substr(0, colon), std::move(value));
      }
    }

  }  // namespace

  bool parse_request_head(std::istream &stream, std::string &method, std::string &path,
                          std::string &query_string, std::string &http_version, header_map &headers) {
    std::string line;
    if (!std::getline(stream, line) || line.empty()) {
      return false;
    }
    request_line parsed;
    if (!split_request_line(line, parsed)) {
      return false;
    }
    method = std::move(parsed.method);
    path = std::move(parsed.path);
    query_string = std::move(parsed.query_string);
    http_version = std::move(parsed.http_version);

    // A new map replaces the caller's, so headers of an earlier request do not linger.
    header_map fresh;
    read_header_lines(stream, fresh);
    headers = std::move(fresh);
    return true;
  }

  header_map parse_query_string(std::string_view query_string) {
    header_map arguments;
    std::size_t start = 0;
    while (start < query_string.size()) {
      auto end = query_string.find('&', start);
      if (end == std::string_view::npos) {
        end = query_string.size();
      }
      auto pair = query_string.substr(start, end - start);
      auto equals = pair.find('=');
      // Without "=" the position is npos and the whole pair becomes the name. "a=1&b&=x" gives a
      // the value "1" and b an empty value, while "=x" is dropped for its empty name.
      auto name = pair.substr(0, equals);
      if (!name.empty()) {
        auto value = equals == std::string_view::npos ? std::string {} : decode_query_value(pair.substr(equals + 1));
        arguments.emplace(std::string(name), std::move(value));
      }
      start = end + 1;
    }
    return arguments;
  }

  std::string decode_query_value(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // An escape needs two more bytes, so "%4" at the end of the text is copied as it stands.
      if (c == '%' && i + 2 < raw.size()) {
        // Read the way strtol reads base 16: a blank and a sign are accepted,
        // reading stops at the first non-digit, no digit gives 0.
        char digits[3] = {raw[i + 1], raw[i + 2], '\0'};
        // The mask keeps the result within one byte: "%41" gives "A", and "%-1" reads as -1 and
        // gives 0xFF. "%00" puts a zero byte into the string, so callers must go by its length.
        decoded.push_back(static_cast<char>(std::strtol(digits, nullptr, 16) & 0xFF));
        i += 2;
      }
      else if (c == '+') {
        decoded.push_back(' ');
      }
      else {
        decoded.push_back(c);
      }
    }
    return decoded;
  }

}  // namespace httpkit
