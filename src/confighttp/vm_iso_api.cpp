// The ISO library: listing, storage figures, deletion, and uploads, either
// one multipart request or resumable chunks written at byte offsets into
// the hidden partial file "." + name + ".part", then moved into place.
// Every name stays inside the ISO directory.

#include "confighttp/vm_request.h"
#include "confighttp/vm_routes.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "vm/vm_images.h"

#include <httpkit/request_head.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace confighttp {

  namespace fs = std::filesystem;

  namespace {

    constexpr const char *not_plain = "Invalid filename (must be a plain .iso/.img name)";

    std::string reason(int error) {
      return std::strerror(error);
    }

    // Creates the ISO directory with its parents when it is missing; on
    // failure the reply is written and false returned.
    bool iso_directory_ready(const response_ptr &response) {
      std::error_code ec;
      if (vm::path_exists(config::vm.vm_iso_dir)) {
        return true;
      }
      if (!fs::create_directories(config::vm.vm_iso_dir, ec) && ec) {
        reply_vm_error(response, "ISO directory is not writable: " + config::vm.vm_iso_dir + " (" + ec.message() + ")");
        return false;
      }
      return true;
    }

    // Where a single-request upload named `name` is stored: only an image's
    // plain name, so the library never holds scripts or other files a form
    // could slip in; nothing for any other name.
    std::optional<fs::path> upload_target(const std::string &name) {
      if (!is_plain_iso_name(name)) {
        return std::nullopt;
      }
      return path_below(config::vm.vm_iso_dir, name);
    }

    fs::path partial_file(const std::string &name) {
      return fs::path(config::vm.vm_iso_dir) / ("." + name + ".part");
    }

    // Every byte at `offset`: the file grows over a gap, whose bytes read
    // as zero. 0 or the error number.
    int write_at(int fd, std::uint64_t offset, std::string_view data) {
      if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
          data.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
        return EFBIG;
      }
      auto position = static_cast<off_t>(offset);
      while (!data.empty()) {
        auto written = ::pwrite(fd, data.data(), data.size(), position);
        if (written < 0) {
          if (errno == EINTR) {
            continue;
          }
          return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
        position += written;
      }
      return 0;
    }

    std::optional<std::uint64_t> offset_of(const std::string &text) {
      // The standard reading: leading blanks skipped, digits up to the first
      // other character; no digit or more than 64 bits is no offset.
      try {
        return std::stoull(text);
      }
      catch (const std::logic_error &) {
        return std::nullopt;
      }
    }

  }  // namespace

  void getVmIsos(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      auto isos = nlohmann::json::array();
      for (const auto &iso : vm::list_iso_library(config::vm.vm_iso_dir)) {
        isos.push_back({{"filename", iso.filename}, {"size_bytes", iso.size_bytes}, {"label", iso.label}});
      }
      reply_json(response, {{"status", true}, {"isos", isos}});
    });
  }

  void getVmStorage(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      auto usage = vm::image_storage_usage(config::vm.vm_image_dir, config::vm.vm_iso_dir);
      reply_json(response,
                 {{"status", true}, {"total_bytes", usage.total_bytes}, {"used_bytes", usage.used_bytes}, {"free_bytes", usage.free_bytes}});
    });
  }

  void deleteVmIso(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      auto name = decode_path_name(request->route_match[1].str());
      auto target = name ? path_below(config::vm.vm_iso_dir, *name) : std::nullopt;
      if (!target) {
        reply_vm_error(response, "Invalid ISO path");
        return;
      }
      if (!vm::delete_iso(target->string())) {
        reply_vm_error(response, "Failed to delete ISO");
        return;
      }
      reply_json(response, {{"status", true}});
    });
  }

  void postVmIsoUpload(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      auto type = request->headers.find("Content-Type");
      const auto body = body_of(*request);
      auto file = first_multipart_file(type == request->headers.end() ? std::string_view() : std::string_view(type->second), body);
      if (!file.has_boundary) {
        reply_vm_error(response, "Missing multipart boundary");
        return;
      }
      if (file.filename.empty() || file.data.empty()) {
        reply_vm_error(response, "No file uploaded");
        return;
      }
      if (!iso_directory_ready(response)) {
        return;
      }
      auto target = upload_target(file.filename);
      if (!target) {
        reply_vm_error(response, "Invalid filename");
        return;
      }
      int error = 0;
      std::uint64_t written = 0;
      if (std::FILE *out = std::fopen(target->c_str(), "wb")) {
        written = std::fwrite(file.data.data(), 1, file.data.size(), out);
        if (written != file.data.size()) {
          error = errno;
        }
        if (std::fclose(out) != 0 && error == 0) {
          error = errno;
        }
      }
      else {
        error = errno;
      }
      nlohmann::json reply {{"status", error == 0}, {"filename", file.filename}, {"size_bytes", written}};
      if (error != 0) {
        reply["error"] = "Failed to write file: " + reason(error);
        BOOST_LOG(error_log) << "ISO upload failed: " << target->string() << ": " << reason(error);
      }
      reply_json(response, reply);
    });
  }

  void postVmIsoUploadChunk(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      auto query = httpkit::parse_query_string(request->query_string);
      auto name = query.find("filename");
      auto offset_text = query.find("offset");
      if (name == query.end() || offset_text == query.end()) {
        reply_vm_error(response, "Missing filename or offset");
        return;
      }
      if (!is_plain_iso_name(name->second)) {
        reply_vm_error(response, not_plain);
        return;
      }
      auto offset = offset_of(offset_text->second);
      if (!offset) {
        reply_vm_error(response, "Invalid offset");
        return;
      }
      if (!iso_directory_ready(response)) {
        return;
      }
      const auto path = partial_file(name->second);
      const int flags = *offset == 0 ? O_WRONLY | O_CREAT | O_TRUNC : O_RDWR;
      int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
      if (fd < 0) {
        reply_vm_error(response, "Cannot open upload temp file (check ISO directory permissions)");
        return;
      }
      const auto body = body_of(*request);
      int error = write_at(fd, *offset, body);
      if (::close(fd) != 0 && error == 0) {
        error = errno;
      }
      if (error != 0) {
        reply_vm_error(response, "Failed to write upload chunk: " + reason(error));
        return;
      }
      reply_json(response, {{"status", true}, {"received", *offset + static_cast<std::uint64_t>(body.size())}});
    });
  }

  void getVmIsoUploadStatus(response_ptr response, request_ptr request) {
    if (!check_web_access(response, request)) {
      return;
    }
    auto query = httpkit::parse_query_string(request->query_string);
    auto name = query.find("filename");
    std::uint64_t received = 0;
    struct stat status {};
    if (name != query.end() && is_plain_iso_name(name->second) && ::stat(partial_file(name->second).c_str(), &status) == 0) {
      received = static_cast<std::uint64_t>(status.st_size);
    }
    reply_json(response, {{"status", true}, {"received", received}});
  }

  void postVmIsoUploadComplete(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      auto body = object_of(body_of(*request));
      auto found = body.find("filename");
      const auto name = found == body.end() ? std::string() : found->get<std::string>();
      if (!is_plain_iso_name(name)) {
        reply_vm_error(response, not_plain);
        return;
      }
      const auto partial = partial_file(name);
      if (!vm::path_exists(partial)) {
        reply_vm_error(response, "No upload in progress for " + name);
        return;
      }
      const auto target = fs::path(config::vm.vm_iso_dir) / name;
      if (::rename(partial.c_str(), target.c_str()) != 0) {
        reply_vm_error(response, "Failed to finalize upload: " + reason(errno));
        return;
      }
      struct stat status {};
      const auto size = ::stat(target.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
      reply_json(response, {{"status", true}, {"filename", name}, {"size_bytes", size}});
    });
  }

}  // namespace confighttp
