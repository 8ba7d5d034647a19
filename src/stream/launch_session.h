#pragma once
// One accepted launch or resume, carried from the pairing protocol to the RTSP
// server and on into the stream session. Built once and not changed
// afterwards, except the encrypted-RTSP sequence counter and the mark of its
// started session.

#include "foundation/crypto_cipher.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rtsp_stream {

  struct launch_session_t {
    std::uint32_t id = 0;  // launch number, first one 1
    std::vector<std::uint8_t> aes_key;  // 16 bytes
    std::vector<std::uint8_t> aes_iv;   // 16 bytes: key id big-endian, then zeros
    std::string ping_payload;           // 16 upper-case hex digits
    std::uint32_t control_connect_data = 0;
    bool host_audio = false;
    std::string client_unique_id;
    // PEM of the client certificate the launch request's connection verified
    // with; empty for a client admitted by bearer token. Installations of one
    // client may all send the same unique id; the certificate tells them apart.
    std::string client_certificate;
    std::string clipboard_session_id;  // empty or 16 bytes
    int width = 0;
    int height = 0;
    int fps = 0;
    int gcmap = 0;
    int appid = 0;
    int surround_info = 0;
    std::string surround_params;
    bool hdr_enabled = false;
    bool sops_enabled = false;
    // Present when the client speaks encrypted RTSP.
    std::optional<crypto::aes_gcm_context> rtsp_cipher;
    std::string rtsp_url_scheme;
    std::uint32_t rtsp_iv_counter = 0;  // advanced on the RTSP thread only
    // Set (on the RTSP thread) once ANNOUNCE has started this launch's
    // stream session: a launch yields one session.
    bool session_started = false;
    // Where the launch request came from; RTSP connections from any other
    // address do not get this launch. Empty: not tied to an address.
    std::optional<boost::asio::ip::address> client_address;
  };

  using launch_session_ptr = std::shared_ptr<launch_session_t>;

  // Finds one query argument by name (the caller's map decides about case);
  // null when absent.
  using query_lookup_t = std::function<const std::string *(const std::string &name)>;

  template <class Map>
  query_lookup_t query_lookup(const Map &query) {
    return [&query](const std::string &name) -> const std::string * {
      auto found = query.find(name);
      return found == query.end() ? nullptr : &found->second;
    };
  }

  // The argument's text, the default when it is absent; without a default an
  // absent argument throws std::out_of_range naming it.
  std::string query_arg(const query_lookup_t &query, const std::string &name,
                        const std::optional<std::string> &fallback = std::nullopt);

  // "rikey" and "rikeyid" must be present (std::out_of_range otherwise).
  // Empty when "rikey" is not exactly 32 hex digits: no cipher may ever be
  // keyed with anything but a 16-byte key.
  launch_session_ptr build_launch_session(bool host_audio, const query_lookup_t &query,
                                          std::optional<boost::asio::ip::address> client_address = std::nullopt);

}  // namespace rtsp_stream
