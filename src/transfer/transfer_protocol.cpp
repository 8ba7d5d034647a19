#include "transfer/transfer_protocol.h"

#include "transfer/download_operations.h"
#include "transfer/transfer_names.h"
#include "transfer/upload_operations.h"

#include "foundation/config.h"
#include "platform/linux/config_directory.h"

namespace browser::files {

  bool is_download_action(const std::string &action) {
    return action == "browse" || action == "manifest" || action == "download" || action == "read" || action == "release";
  }

}  // namespace browser::files

namespace file_transfer {

  job_settings current_job_settings() {
    const auto &transfer = config::transfer;
    return {
      .upload_enabled = transfer.file_transfer_enable,
      .download_enabled = transfer.file_download_enable,
      .upload_root = transfer.file_transfer_dir,
      .download_root = transfer.file_download_dir,
      .download_state_dir = (platf::config_directory() / download_state_directory_name).string(),
      .max_bytes = static_cast<std::uint64_t>(std::max(transfer.file_transfer_max_mb, 0)) * 1048576,
    };
  }

  std::uint64_t advertised_max_bytes(std::uint64_t max_bytes) {
    return max_bytes == 0 ? largest_exact_byte_count : max_bytes;
  }

  nlohmann::json browser_capabilities(const job_settings &settings) {
    return {
      {"status", true},
      {"protocol", 2},
      {"enabled", settings.upload_enabled},
      {"downloads", settings.download_enabled && !settings.download_root.empty()},
      {"max_bytes", advertised_max_bytes(settings.max_bytes)},
      {"chunk_bytes", std::uint64_t {largest_upload_chunk}},
      {"directory", settings.upload_root},
      {"conflict", "keep-both"},
      {"checksum", "sha256"},
      {"folder_uploads", false},
    };
  }

  nlohmann::json native_capabilities(const job_settings &settings, int max_mb) {
    return {
      {"protocol", 1},
      {"resumable_protocol", 2},
      {"enabled", settings.upload_enabled},
      {"downloads", settings.download_enabled && !settings.download_root.empty()},
      {"max_bytes", advertised_max_bytes(settings.max_bytes)},
      {"unlimited_file_size", max_mb == 0},
      {"directory", settings.upload_root},
      {"checksum", "sha256"},
      {"bounded_streaming", true},
      {"conflict", "keep-both"},
      {"conflict_policies", {"keep-both", "skip", "replace"}},
      {"chunk_bytes", std::uint64_t {largest_upload_chunk}},
      {"session_expiry_seconds", expiry_seconds},
      {"durable_sessions", true},
      {"folder_uploads", true},
    };
  }

  bool is_browser_owner(const std::string &owner) {
    return owner.size() == browser_owner_length && begins_with(owner, "browser:");
  }

  transfer_reply route_request(upload_journal &journal, download_store &store, const std::string &owner,
                               const browser::files::request &request, const job_settings &settings) {
    if (!is_browser_owner(owner)) {
      return error_reply(401, "Browser account required");
    }
    if (request.action == "capabilities") {
      return {200, browser_capabilities(settings)};
    }
    if (request.download) {
      if (settings.download_enabled && !settings.download_root.empty()) {
        return handle_download_request(store, owner, request.action, request.id, request.offset, request.body, settings.download_root,
                                       settings.download_state_dir, settings.max_bytes);
      }
    }
    else if (settings.upload_enabled) {
      return handle_upload_request(journal, owner, request, settings.upload_root, settings.max_bytes);
    }
    return error_reply(403, "This transfer direction is disabled in Host File transfer settings");
  }

}  // namespace file_transfer
