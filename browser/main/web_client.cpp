// The embedded web client, served the way a file server serves a folder:
// "/" is the page, a file by name, the page by its name redirected to "./",
// byte ranges honoured and no validators, since the files have no time.
#include "main/routes.h"
#include "web/embedded_web.h"

#include <charconv>
#include <vector>

namespace quillmere {

  namespace {
    constexpr std::string_view index_name = "index.html";

    std::string_view content_type(std::string_view name) {
      auto dot = name.rfind('.');
      auto extension = dot == std::string_view::npos ? std::string_view {} : name.substr(dot);
      if (extension == ".html") {
        return "text/html; charset=utf-8";
      }
      if (extension == ".css") {
        return "text/css; charset=utf-8";
      }
      if (extension == ".js" || extension == ".mjs") {
        return "text/javascript; charset=utf-8";
      }
      if (extension == ".svg") {
        return "image/svg+xml";
      }
      if (extension == ".png") {
        return "image/png";
      }
      return "application/octet-stream";
    }

    const embedded_file *find_file(std::string_view name) {
      for (const auto &file : embedded_web_files()) {
        if (file.name == name) {
          return &file;
        }
      }
      return nullptr;
    }

    // Removes "." and ".." segments and doubled slashes; the result starts with "/".
    std::string clean_path(std::string_view path) {
      std::vector<std::string_view> segments;
      std::size_t at = 0;
      while (at <= path.size()) {
        auto slash = path.find('/', at);
        auto segment = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (segment == "..") {
          if (!segments.empty()) {
            segments.pop_back();
          }
        }
        else if (!segment.empty() && segment != ".") {
          segments.push_back(segment);
        }
        if (slash == std::string_view::npos) {
          break;
        }
        at = slash + 1;
      }
      std::string cleaned;
      for (auto segment : segments) {
        cleaned += '/';
        cleaned += segment;
      }
      return cleaned.empty() ? "/" : cleaned;
    }

    void redirect(browser_exchange &exchange, std::string location) {
      if (!exchange.query.empty()) {
        location += "?" + exchange.query;
      }
      exchange.reply(301, {{"Location", location}}, {});
    }

    struct byte_range {
      std::size_t first = 0;
      std::size_t length = 0;
    };

    std::optional<std::size_t> parse_size(std::string_view text) {
      std::size_t value = 0;
      auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (text.empty() || failure != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
      }
      return value;
    }

    // One "bytes=a-b" range; empty when the header is not a single range.
    // unsatisfiable is set for a range that misses the content.
    std::optional<byte_range> parse_range(std::string_view header, std::size_t size, bool &unsatisfiable) {
      unsatisfiable = false;
      if (header.substr(0, 6) != "bytes=" || header.find(',') != std::string_view::npos) {
        return std::nullopt;
      }
      auto spec = header.substr(6);
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) {
        return std::nullopt;
      }
      auto first_text = spec.substr(0, dash);
      auto last_text = spec.substr(dash + 1);
      if (first_text.empty()) {
        auto suffix = parse_size(last_text);
        if (!suffix || *suffix == 0) {
          unsatisfiable = suffix.has_value();
          return std::nullopt;
        }
        auto length = std::min(*suffix, size);
        return byte_range {size - length, length};
      }
      auto first = parse_size(first_text);
      if (!first) {
        return std::nullopt;
      }
      if (*first >= size) {
        unsatisfiable = true;
        return std::nullopt;
      }
      auto last = size - 1;
      if (!last_text.empty()) {
        auto given = parse_size(last_text);
        if (!given || *given < *first) {
          return std::nullopt;
        }
        last = std::min(*given, size - 1);
      }
      return byte_range {*first, last - *first + 1};
    }

    void serve_file(browser_exchange &exchange, const embedded_file &file) {
      reply_headers headers {{"Accept-Ranges", "bytes"}, {"Content-Type", std::string(content_type(file.name))}};
      bool head = exchange.method == "HEAD";
      auto range_header = exchange.header("Range");
      if (!range_header.empty()) {
        bool unsatisfiable = false;
        auto range = parse_range(range_header, file.content.size(), unsatisfiable);
        if (unsatisfiable) {
          headers.emplace_back("Content-Range", "bytes */" + std::to_string(file.content.size()));
          headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
          headers.erase(headers.begin() + 1);
          exchange.reply(416, std::move(headers), "invalid range: failed to overlap\n");
          return;
        }
        if (range) {
          headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                    std::to_string(range->first + range->length - 1) + "/" + std::to_string(file.content.size()));
          exchange.reply(206, std::move(headers), head ? std::string() : std::string(file.content.substr(range->first, range->length)));
          return;
        }
      }
      exchange.reply(200, std::move(headers), head ? std::string() : std::string(file.content));
    }
  }  // namespace

  void serve_web_client(browser_exchange &exchange) {
    const auto &raw = exchange.path.empty() ? std::string("/") : exchange.path;
    if (raw.size() >= index_name.size() + 1 && raw.compare(raw.size() - index_name.size() - 1, std::string::npos, "/index.html") == 0) {
      redirect(exchange, "./");
      return;
    }
    auto cleaned = clean_path(raw);
    if (cleaned == "/") {
      if (const auto *page = find_file(index_name)) {
        serve_file(exchange, *page);
        return;
      }
    }
    else if (const auto *file = find_file(std::string_view(cleaned).substr(1))) {
      if (raw.back() == '/') {
        redirect(exchange, "../" + std::string(file->name.substr(file->name.rfind('/') + 1)));
        return;
      }
      serve_file(exchange, *file);
      return;
    }
    reply_error(exchange, 404, "404 page not found");
  }

}  // namespace quillmere
