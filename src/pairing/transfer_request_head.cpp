#include "pairing/transfer_request_head.h"

#include "transfer/clipboard_envelope.h"
#include "transfer/transfer_names.h"
#include "transfer/upload_operations.h"

#include <algorithm>
#include <limits>

namespace pairhttp {

  namespace {

    constexpr std::string_view resumable_prefix = "/api/transfer/v2/";

    transfer_decision refuse(int status, std::string message) {
      transfer_decision decision;
      decision.route = transfer_route::refused;
      decision.status = status;
      decision.message = std::move(message);
      return decision;
    }

    bool all_digits(std::string_view text) {
      return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    // Decimal digits into 64 bits; nothing on overflow.
    std::optional<std::uint64_t> decimal_u64(std::string_view digits) {
      std::uint64_t value = 0;
      for (char c : digits) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          return std::nullopt;
        }
        value = value * 10 + digit;
      }
      return value;
    }

    const std::string *single(const httpkit::header_map &map, const char *name) {
      if (map.count(name) != 1) {
        return nullptr;
      }
      return &map.find(name)->second;
    }

    const std::string *lookup(const httpkit::header_map &map, const char *name) {
      auto found = map.find(name);
      return found == map.end() ? nullptr : &found->second;
    }

    bool carries_browser_framing(const httpkit::header_map &headers) {
      return headers.count("Origin") > 0 || headers.count("Sec-Fetch-Site") > 0 || headers.count("Transfer-Encoding") > 0;
    }

    bool authorized_for_uploads(const transfer_request_head &head, const transfer_environment &environment) {
      if (environment.paired_connection) {
        return true;
      }
      if (!environment.pre_auth || !environment.bearer_token_valid) {
        return false;
      }
      const auto *authorization = lookup(head.headers, "Authorization");
      const auto *uniqueid = lookup(head.query, "uniqueid");
      if (!authorization || !uniqueid || !authorization->starts_with("Bearer ") || authorization->size() == 7) {
        return false;
      }
      return environment.bearer_token_valid(*uniqueid, authorization->substr(7));
    }

    transfer_decision capabilities(const transfer_request_head &head) {
      auto lengths = head.headers.count("Content-Length");
      if (head.method != "GET" || lengths > 1 || (lengths == 1 && head.headers.find("Content-Length")->second != "0")) {
        return refuse(400, "Capabilities request must be an empty GET");
      }
      transfer_decision decision;
      decision.route = transfer_route::capabilities;
      return decision;
    }

    transfer_decision streamed_upload(const transfer_request_head &head, const transfer_environment &environment) {
      if (!environment.settings.upload_enabled) {
        return refuse(404, "File transfer is disabled on the Host; enable it in the Web UI and restart");
      }
      if (head.method != "POST") {
        return refuse(405, "Use POST for uploads");
      }
      const auto *type = single(head.headers, "Content-Type");
      if (!type || *type != "application/octet-stream") {
        return refuse(415, "Upload raw application/octet-stream data");
      }
      const auto *length_text = single(head.headers, "Content-Length");
      if (!length_text || !all_digits(*length_text)) {
        return refuse(400, "Missing or invalid Content-Length");
      }
      auto length = decimal_u64(*length_text);
      if (!length) {
        return refuse(413, "File exceeds the Host upload size limit");
      }
      if (*length > file_transfer::largest_exact_byte_count ||
          (environment.settings.max_bytes != 0 && *length > environment.settings.max_bytes)) {
        return refuse(413, "File exceeds the Host upload size limit or protocol byte-counter range");
      }
      // The stores' own names are refused as a resumable upload refuses them.
      const auto *name = single(head.query, "name");
      if (!name || !file_transfer::is_upload_name(*name)) {
        return refuse(400, "Invalid filename; use a portable filename up to 240 UTF-8 bytes");
      }
      auto checksums = head.headers.count("X-File-SHA256");
      if (checksums > 1 || (checksums == 1 && !file_transfer::is_hex64(head.headers.find("X-File-SHA256")->second))) {
        return refuse(400, "Invalid SHA-256 checksum");
      }
      transfer_decision decision;
      decision.route = transfer_route::streamed_upload;
      decision.name = *name;
      decision.expected_sha256 = checksums == 1 ? head.headers.find("X-File-SHA256")->second : std::string();
      decision.declared_length = *length;
      return decision;
    }

    // The operation a path names, or empty when it names none.
    std::string resumable_operation(std::string_view rest, std::string &identifier) {
      auto slash = rest.find('/');
      auto first = rest.substr(0, slash);
      identifier = std::string(first);
      if (slash == std::string_view::npos) {
        for (std::string_view word : {"browse", "manifest", "download", "lookup", "plan", "create"}) {
          if (first == word) {
            return std::string(word);
          }
        }
        return file_transfer::is_hex32(first) ? "status" : "";
      }
      auto second = rest.substr(slash + 1);
      if (second == "lookup") {
        return "lookup";
      }
      if (!file_transfer::is_hex32(first)) {
        return "";
      }
      for (std::string_view word : {"read", "release", "status", "chunk", "complete", "cancel"}) {
        if (second == word) {
          return std::string(word);
        }
      }
      return "";
    }

    // The operation as the direction check reads it, from the path's shape alone.
    std::string named_operation(std::string_view rest) {
      if (rest == "browse" || rest == "manifest" || rest == "download" || rest == "lookup" || rest == "plan" || rest == "create") {
        return std::string(rest);
      }
      auto slash = rest.find('/');
      return slash == std::string_view::npos ? "status" : std::string(rest.substr(slash + 1));
    }

    bool is_get_operation(const std::string &operation) {
      return operation == "browse" || operation == "manifest" || operation == "read" || operation == "lookup" || operation == "status";
    }

    bool is_json_operation(const std::string &operation) {
      return operation == "download" || operation == "plan" || operation == "create";
    }

    transfer_decision resumable(const transfer_request_head &head, const transfer_environment &environment) {
      const auto &settings = environment.settings;
      auto rest = std::string_view(head.path).substr(resumable_prefix.size());
      auto operation = named_operation(rest);
      bool download_side = browser::files::is_download_action(operation);
      bool allowed = download_side ? settings.download_enabled && !settings.download_root.empty() : settings.upload_enabled;
      if (!allowed) {
        return refuse(403, "This transfer direction is disabled or its root is not configured");
      }
      std::string identifier;
      if (resumable_operation(rest, identifier) != operation) {
        return refuse(404, "Unknown transfer endpoint");
      }
      if (operation == "browse" || operation == "manifest") {
        auto paths = head.query.count("path");
        if (paths > 1 || (paths == 1 && head.query.find("path")->second.size() > file_transfer::longest_relative_path)) {
          return refuse(400, "Invalid browse path");
        }
        identifier = paths == 1 ? head.query.find("path")->second : std::string();
      }
      else if (operation == "lookup") {
        const auto *request_id = single(head.query, "request_id");
        if (!request_id || !file_transfer::is_request_id(*request_id)) {
          return refuse(400, "Invalid request identity");
        }
        identifier = *request_id;
      }
      else if (is_json_operation(operation)) {
        identifier.clear();
      }
      if ((head.method == "GET") != is_get_operation(operation) || (head.method != "GET" && head.method != "POST")) {
        return refuse(405, "Invalid transfer method");
      }

      std::uint64_t length = 0;
      auto lengths = head.headers.count("Content-Length");
      if (lengths > 1 || (lengths == 0 && head.method == "POST")) {
        return refuse(400, "Invalid Content-Length");
      }
      if (lengths == 1) {
        const auto &text = head.headers.find("Content-Length")->second;
        if (!all_digits(text)) {
          return refuse(400, "Invalid Content-Length");
        }
        auto parsed = decimal_u64(text);
        if (!parsed) {
          return refuse(400, "Invalid transfer length or offset");
        }
        length = *parsed;
      }

      std::uint64_t offset = 0;
      if (operation == "chunk" || operation == "read" || operation == "browse") {
        auto offsets = head.query.count("offset");
        if (!(operation == "browse" && offsets == 0)) {
          if (offsets != 1 || !all_digits(head.query.find("offset")->second)) {
            return refuse(400, "Invalid chunk offset");
          }
          auto parsed = decimal_u64(head.query.find("offset")->second);
          if (!parsed) {
            return refuse(400, "Invalid transfer length or offset");
          }
          offset = *parsed;
        }
      }

      if (length > resumable_body_bound(operation)) {
        return refuse(413, "Transfer request exceeds its bounded size");
      }
      if (is_json_operation(operation) || operation == "chunk") {
        const auto *type = lookup(head.headers, "Content-Type");
        const char *wanted = operation == "chunk" ? "application/octet-stream" : "application/json";
        if (!type || length == 0 || *type != wanted) {
          return refuse(400, "Invalid transfer body");
        }
      }

      transfer_decision decision;
      decision.route = transfer_route::resumable;
      decision.owner = environment.certificate_sha256;
      decision.operation = operation;
      decision.identifier = identifier;
      decision.download_side = download_side;
      decision.offset = offset;
      decision.declared_length = length;
      if (operation == "read") {
        auto counts = head.query.count("count");
        if (counts > 1 || (counts == 1 && (!all_digits(head.query.find("count")->second) || head.query.find("count")->second.size() > 6))) {
          decision.refusal_after_slot = std::make_pair(400, std::string("Invalid download chunk size"));
        }
        else if (counts == 1) {
          decision.count = head.query.find("count")->second;
        }
      }
      return decision;
    }

  }  // namespace

  std::uint64_t resumable_body_bound(const std::string &operation) {
    if (is_json_operation(operation)) {
      return largest_transfer_json_body;
    }
    return operation == "chunk" ? file_transfer::largest_upload_chunk : 0;
  }

  transfer_decision classify_transfer_request(const transfer_request_head &head, const transfer_environment &environment) {
    const auto &path = head.path;
    bool is_resumable = path.starts_with(resumable_prefix);
    bool is_upload = path == "/api/transfer/upload";
    if (!is_resumable && !is_upload && path != "/api/transfer/capabilities") {
      return {};
    }
    if (is_resumable) {
      // Only a paired certificate names an owner; there is no token alternative here.
      if (!environment.paired_connection || environment.certificate_sha256.empty()) {
        return refuse(401, "Paired certificate required for resumable transfers");
      }
    }
    else if (!authorized_for_uploads(head, environment)) {
      return refuse(401, "Pair with this Host before transferring files");
    }
    if (environment.starting_or_stopping) {
      return refuse(503, "Host is still starting or stopping");
    }
    // Browsers cannot use this entry.
    if (carries_browser_framing(head.headers)) {
      return refuse(400, is_resumable ? "Unsupported transfer framing" : "Unsupported upload framing");
    }
    if (is_resumable) {
      return resumable(head, environment);
    }
    return is_upload ? streamed_upload(head, environment) : capabilities(head);
  }

  std::optional<int> clipboard_framing_refusal(const transfer_request_head &head) {
    // A length too large is answered so whatever else is wrong: a GET that
    // announces a gibibyte learns that its size is the problem too.
    const auto *length_text = single(head.headers, "Content-Length");
    const auto length = length_text && all_digits(*length_text) ? decimal_u64(*length_text) : std::optional<std::uint64_t>(0);
    if (!length || *length > clipboard::max_envelope_size) {
      return 413;
    }
    if (head.method != "POST" || !length_text || head.headers.count("Transfer-Encoding") > 0 || *length < clipboard::min_request_size) {
      return 400;
    }
    return std::nullopt;
  }

}  // namespace pairhttp
