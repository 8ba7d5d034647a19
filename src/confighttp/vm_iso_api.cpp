// The ISO library: listing, storage figures, deletion, and uploads, either
// one multipart request or resumable chunks written at byte offsets into
// the hidden partial file "." + name + ".part", then moved into place.
// Every name stays inside the ISO directory. The bodies of both kinds of
// upload go through the sinks of iso_upload_sinks.h.

#include "confighttp/iso_upload_files.h"
#include "confighttp/iso_upload_sinks.h"
#include "confighttp/vm_request.h"
#include "confighttp/vm_routes.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "vm/vm_images.h"

#include <httpkit/request_head.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace confighttp {

  namespace fs = std::filesystem;

  void getVmIsos(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      // Starting from an explicit array makes an empty library answer "isos": [] rather than null.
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
      // The route's (.+) group arrives still percent-encoded and may hold slashes, so it is
      // decoded before path_below judges it. "..%2Fx.iso" becomes "../x.iso", which resolves
      // outside the ISO directory and is refused.
      auto name = decode_path_name(request->route_match[1].str());
      auto target = name ? path_below(config::vm.vm_iso_dir, *name) : std::nullopt;
      if (!target) {
        reply_vm_error(response, "Invalid ISO path");
        return;
      }
      // The resolved path is handed on, not the requested name, so the deletion acts on exactly
      // what path_below accepted.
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
      // A request without a Content-Type passes an empty view. Otherwise the view points into the
      // request's own headers, which stay alive for the whole handler.
      auto upload = iso_file_upload(type == request->headers.end() ? std::string_view() : std::string_view(type->second));
      // The whole body is read into one string before the sink sees it, so memory use grows with
      // the size of the upload.
      upload->write(body_of(*request));
      reply_json(response, upload->finish());
    });
  }

  void postVmIsoUploadChunk(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      // The chunk is described by the query string, which leaves the body free to be nothing but
      // the chunk's bytes.
      auto upload = iso_chunk_upload(request->query_string);
      upload->write(body_of(*request));
      reply_json(response, upload->finish());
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
    // The order matters: the name must pass the plain-name test before it becomes part of a path.
    // A missing name, a refused name and a failed stat all leave `received` at 0 and still answer
    // status true. A partial file of 4096 bytes answers 4096.
    if (name != query.end() && is_plain_iso_name(name->second) && ::stat(iso_partial_file(name->second).c_str(), &status) == 0) {
      received = static_cast<std::uint64_t>(status.st_size);
    }
    reply_json(response, {{"status", true}, {"received", received}});
  }

  void postVmIsoUploadComplete(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      auto body = object_of(body_of(*request));
      auto found = body.find("filename");
      // A missing "filename" becomes an empty string and fails the name test below. A value that
      // is not a string throws and is answered as "Invalid request: ...".
      const auto name = found == body.end() ? std::string() : found->get<std::string>();
      if (!is_plain_iso_name(name)) {
        reply_vm_error(response, not_plain_iso_name);
        return;
      }
      const auto partial = iso_partial_file(name);
      if (!vm::path_exists(partial)) {
        reply_vm_error(response, "No upload in progress for " + name);
        return;
      }
      const auto target = fs::path(config::vm.vm_iso_dir) / name;
      // rename() swaps the finished file in as one step within a filesystem, so no reader finds a
      // half-copied ISO under the final name. An ISO already there under that name is replaced.
      if (::rename(partial.c_str(), target.c_str()) != 0) {
        reply_vm_error(response, "Failed to finalize upload: " + error_reason(errno));
        return;
      }
      struct stat status {};
      // The move has already succeeded here, so a failed stat only turns the reported size into 0
      // and does not change the status.
      const auto size = ::stat(target.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
      reply_json(response, {{"status", true}, {"filename", name}, {"size_bytes", size}});
    });
  }

}  // namespace confighttp
