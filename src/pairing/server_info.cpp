#include "pairing/server_info.h"
#include "pairing/client_trust.h"
#include "pairing/query_args.h"

#include "foundation/config.h"
#include "foundation/host_unique_id.h"
#include "foundation/network.h"
#include "platform/linux/host_facts.h"
#include "platform/linux/interface_mac.h"
#include "services/app_runner.h"
#include "video/encoder_probe.h"

#include <array>

namespace pairhttp {

  namespace {

    struct codec_bit {
      std::uint32_t bit;
      bool (*applies)(const video::encoder_probe_status_t &);
    };

    // Support modes: 1 none, 2 8-bit, 3 8- and 10-bit.
    constexpr std::array<codec_bit, 10> codec_bits {{
      {0x1, [](const video::encoder_probe_status_t &) { return true; }},
      {0x40000, [](const video::encoder_probe_status_t &c) { return c.yuv444_h264; }},
      {0x100, [](const video::encoder_probe_status_t &c) { return c.hevc_mode >= 2; }},
      {0x200, [](const video::encoder_probe_status_t &c) { return c.hevc_mode >= 3; }},
      {0x80000, [](const video::encoder_probe_status_t &c) { return c.hevc_mode >= 2 && c.yuv444_hevc; }},
      {0x100000, [](const video::encoder_probe_status_t &c) { return c.hevc_mode >= 3 && c.yuv444_hevc; }},
      {0x10000, [](const video::encoder_probe_status_t &c) { return c.av1_mode >= 2; }},
      {0x20000, [](const video::encoder_probe_status_t &c) { return c.av1_mode >= 3; }},
      {0x200000, [](const video::encoder_probe_status_t &c) { return c.av1_mode >= 2 && c.yuv444_av1; }},
      {0x400000, [](const video::encoder_probe_status_t &c) { return c.av1_mode >= 3 && c.yuv444_av1; }},
    }};

    constexpr std::uint32_t guest_codec_bits = 0x30300;
    constexpr std::uint32_t guest_max_luma_pixels = 70778880;

    bool fronts_guests() {
      return config::vm.vm_enabled && host_services::registered_guest_count() > 0;
    }

  }  // namespace

  std::uint32_t codec_mode_support(const video::encoder_probe_status_t &codecs, bool guests) {
    std::uint32_t mask = 0;
    for (const auto &entry : codec_bits) {
      if (entry.applies(codecs)) {
        mask |= entry.bit;
      }
    }
    return guests ? mask | guest_codec_bits : mask;
  }

  std::string local_ip_text(const boost::asio::ip::address &local) {
    if (local.is_v6() && !local.to_v6().is_v4_mapped()) {
      return "127.0.0.1";
    }
    return net::address_to_text(local);
  }

  int pair_status(bool certificate_verified, const httpkit::header_map &headers, const httpkit::header_map &query) {
    if (!query_value(query, "uniqueid")) {
      return 0;
    }
    return certificate_verified || bearer_authorized(headers, query) ? 1 : 0;
  }

  reply_tree server_info_document(bool https, const boost::asio::ip::address &local, int paired) {
    const auto codecs = video::encoder_probe_status();
    const bool guests = fronts_guests();
    const int current_game = app_is_running();

    reply_tree tree;
    set_status(tree, 200);
    auto &root = tree.get_child("root");
    root.add("hostname", config::pairing.veltrane_name);
    root.add("appversion", "7.1.431.-1");
    root.add("GfeVersion", "3.23.0.74");
    root.add("uniqueid", host_unique_id());
    root.add("HttpsPort", net::offset_port(-5));
    root.add("ExternalPort", net::offset_port(0));
    root.add("MaxLumaPixelsHEVC", guests ? std::to_string(guest_max_luma_pixels) : codecs.hevc_mode > 1 ? "1869449984" : "0");
    root.add("HostShutdownSupported", platf::host_distribution_supported() ? 1 : 0);
    root.add("HostDistribution", platf::host_distribution_id());
    root.add("mac", https ? platf::interface_mac_address(local) : std::string("00:00:00:00:00:00"));
    root.add("LocalIP", local_ip_text(local));
    root.add("ServerCodecModeSupport", codec_mode_support(codecs, guests));
    root.add("PairStatus", paired);
    root.add("currentgame", current_game);
    root.add("state", current_game > 0 ? "VELTRANE_SERVER_BUSY" : "VELTRANE_SERVER_FREE");
    return tree;
  }

  std::string build_app_list(bool host_fields) {
    const auto codecs = video::encoder_probe_status();
    reply_tree tree;
    set_status(tree, 200);
    auto &root = tree.get_child("root");
    if (host_fields) {
      root.add("HostUuid", host_unique_id());
      root.add("VmStopIdentitySupported", config::vm.vm_enabled ? 1 : 0);
    }
    const auto gpu_mode = config::vm.vm_enabled ? host_services::gpu_mode_name() : std::nullopt;
    for (const auto &application : proc::app_entries()) {
      reply_tree app;
      if (gpu_mode) {
        app.add("GpuMode", *gpu_mode);
      }
      app.add("IsHdrSupported", codecs.hevc_mode == 3 ? 1 : 0);
      app.add("AppTitle", application.name);
      app.add("ID", application.id);
      root.add_child("App", app);
    }
    if (config::vm.vm_enabled) {
      host_services::append_vm_applications(root);
    }
    return xml_reply_text(tree);
  }

}  // namespace pairhttp
