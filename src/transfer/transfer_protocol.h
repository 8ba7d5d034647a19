#pragma once
// What both entries of transfer protocol 2 share: the settings frozen when a
// request is admitted, the capability answers and the routing of a browser
// request by direction.

#include "transfer/transfer_reply.h"
#include "transfer/transfer_request.h"

#include <cstdint>
#include <string>

namespace file_transfer {

  class download_store;
  class upload_journal;

  struct job_settings {
    bool upload_enabled = false;
    bool download_enabled = false;
    std::string upload_root;
    std::string download_root;  // empty: downloads are not configured
    std::string download_state_dir;
    std::uint64_t max_bytes = 0;  // 0: no limit of the host's own
  };

  // From the configuration as it is now.
  job_settings current_job_settings();

  // "max_bytes" as clients see it: the limit, or 2^53 - 1 without one.
  std::uint64_t advertised_max_bytes(std::uint64_t max_bytes);

  // The ten members a browser client gets.
  nlohmann::json browser_capabilities(const job_settings &settings);
  // The fifteen members a native client gets from "/api/transfer/capabilities".
  nlohmann::json native_capabilities(const job_settings &settings, int max_mb);

  inline constexpr std::size_t browser_owner_length = 72;
  bool is_browser_owner(const std::string &owner);

  transfer_reply route_request(upload_journal &journal, download_store &store, const std::string &owner,
                               const browser::files::request &request, const job_settings &settings);

}  // namespace file_transfer
