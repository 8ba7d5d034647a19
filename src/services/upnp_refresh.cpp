// The refresh thread: a full mapping pass against the gateway, then a wait
// for "shutdown", repeated; the mappings are removed as the thread ends.

#include "services/upnp_gateway.h"
#include "services/upnp_status.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "foundation/process_objects.h"

#include <algorithm>

namespace upnp {

  namespace {

    using shutdown_event_t = safe::mail_event_t<bool>;

    // True once "shutdown" holds its value; false when the interval passed.
    // The value stays in the event for everyone else who watches it.
    bool wait_for_shutdown(const shutdown_event_t &shutdown, std::chrono::milliseconds interval) {
      constexpr std::chrono::milliseconds step {100};
      auto deadline = std::chrono::steady_clock::now() + interval;
      while (!shutdown->is_set()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
      }
      return true;
    }

    // What one pass leaves for the next pass and for the final removal.
    struct gateway_state {
      bool mapped = false;
      bool have_urls = false;
      UPNPUrls urls {};  // of the last pass that reached a valid IGD
      IGDdatas data {};  // of the latest lookup

      ~gateway_state() {
        if (have_urls) {
          FreeUPNPUrls(&urls);
        }
      }

      void keep_urls(UPNPUrls pass_urls) {
        if (have_urls) {
          FreeUPNPUrls(&urls);
        }
        urls = pass_urls;
        have_urls = true;
      }
    };

    void mark_companion_failed(bool has_companion) {
      if (has_companion) {
        companion_status = 2;
      }
    }

    void map_once(const std::vector<port_mapping> &mappings, const shutdown_event_t &shutdown, bool both_families,
                  bool has_companion, gateway_state &state) {
      auto devices = detail::discover(false);
      if (!devices) {
        BOOST_LOG(warning_log) << "Couldn't discover any IPv4 UPNP devices";
        mark_companion_failed(has_companion);
        state.mapped = false;
        return;
      }
      for (auto device = devices; device; device = device->pNext) {
        BOOST_LOG(debug_log) << "Found device: " << device->descURL;
      }

      UPNPUrls urls {};
      char lan_address[46] {};
      int status = UPNP_GetValidIGD(devices, &urls, &state.data, lan_address, sizeof lan_address);
      if (status != 1 && status != 2) {
        BOOST_LOG(error_log) << detail::igd_status_text(status);
        mark_companion_failed(has_companion);
        FreeUPNPUrls(&urls);
        freeUPNPDevlist(devices);
        state.mapped = false;
        return;
      }
      BOOST_LOG(debug_log) << "Found valid IGD device: " << urls.rootdescURL;

      bool companion_seen = false;
      bool companion_ok = true;
      for (const auto &mapping : mappings) {
        if (shutdown->is_set()) {
          break;
        }
        bool ok = detail::map_entry(mapping, urls, state.data, lan_address);
        if (mapping.companion) {
          companion_seen = true;
          companion_ok = companion_ok && ok;
        }
      }
      if (companion_seen) {
        companion_status = companion_ok ? 1 : 2;
      }

      if (state.mapped) {
        if (both_families) {
          open_ipv6_pinholes(mappings);
        }
      }
      else {
        BOOST_LOG(info_log) << "Completed UPnP port mappings to " << lan_address << " via " << urls.rootdescURL;
        if (both_families && open_ipv6_pinholes(mappings)) {
          BOOST_LOG(info_log) << "Successfully opened IPv6 pinholes on the IGD";
        }
      }

      state.keep_urls(urls);
      freeUPNPDevlist(devices);
      state.mapped = true;
    }

  }  // namespace

  deinit_t::deinit_t(std::chrono::milliseconds interval):
      mappings_(mapping_list_from_settings()), interval_(interval), refresh_thread_([this] { refresh_mappings(); }) {}

  deinit_t::~deinit_t() {
    refresh_thread_.join();
  }

  void deinit_t::refresh_mappings() {
    auto shutdown = process_mail_hub->get_or_create_event<bool>("shutdown");
    bool both_families = net::address_family_from_text(config::host.address_family) == net::address_family_kind::BOTH;
    bool has_companion = std::any_of(mappings_.begin(), mappings_.end(), [](const auto &m) { return m.companion; });

    gateway_state state;
    while (true) {
      map_once(mappings_, shutdown, both_families, has_companion, state);
      if (wait_for_shutdown(shutdown, interval_)) {
        break;
      }
    }
    if (state.mapped) {
      BOOST_LOG(info_log) << "Unmapping UPNP ports...";
      remove_mappings(mappings_, state.urls, state.data);
    }
  }

}  // namespace upnp
