#include "stream/launch_session.h"

#include "foundation/config.h"
#include "foundation/crypto_random.h"
#include "foundation/hex_text.h"
#include "foundation/logging.h"
#include "stream/decimal_text.h"
#include "transfer/clipboard_backend.h"

#include <atomic>
#include <cstring>

namespace rtsp_stream {

  namespace {
    std::atomic<std::uint32_t> launch_counter {0};

    // Exactly 32 hex digits of either case, in text order.
    std::optional<std::vector<std::uint8_t>> stream_key_from_hex(std::string_view text) {
      if (text.size() != 2 * crypto::aes_key_size) {
        return std::nullopt;
      }
      std::vector<std::uint8_t> key;
      for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = util::hex_digit_value(text[i]);
        int low = util::hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) {
          return std::nullopt;
        }
        key.push_back(static_cast<std::uint8_t>(high << 4 | low));
      }
      return key;
    }

    void split_mode(std::string_view mode, launch_session_t &record) {
      int *parts[] = {&record.width, &record.height, &record.fps};
      for (int *part : parts) {
        auto end = mode.find('x');
        *part = util::leading_int(mode.substr(0, end));
        if (end == std::string_view::npos) {
          return;
        }
        mode.remove_prefix(end + 1);
      }
    }

    int number_arg(const query_lookup_t &query, const std::string &name, const std::string &fallback) {
      return static_cast<int>(util::decimal_from_text(query_arg(query, name, fallback)));
    }
  }  // namespace

  std::string query_arg(const query_lookup_t &query, const std::string &name, const std::optional<std::string> &fallback) {
    if (const std::string *value = query(name)) {
      return *value;
    }
    if (fallback) {
      return *fallback;
    }
    throw std::out_of_range("missing query argument: " + name);
  }

  launch_session_ptr build_launch_session(bool host_audio, const query_lookup_t &query,
                                          std::optional<boost::asio::ip::address> client_address) {
    const std::string rikey = query_arg(query, "rikey");
    const std::string rikeyid = query_arg(query, "rikeyid");
    auto key = stream_key_from_hex(rikey);
    if (!key) {
      BOOST_LOG(error_log) << "Launch refused: the stream key is not 32 hex digits [length " << rikey.size() << ']';
      return nullptr;
    }

    auto record = std::make_shared<launch_session_t>();
    record->id = ++launch_counter;
    record->aes_key = std::move(*key);
    record->host_audio = host_audio;
    split_mode(query_arg(query, "mode", "0x0x0"), *record);

    record->client_unique_id = query_arg(query, "uniqueid", "unknown");
    if (query_arg(query, "clipboard", "0") == "1" && config::input.keyboard &&
        clipboard::backend_supported()) {
      record->clipboard_session_id = crypto::random_bytes(16);
    }
    record->appid = number_arg(query, "appid", "unknown");
    record->sops_enabled = util::decimal_from_text(query_arg(query, "sops", "0")) != 0;
    record->surround_info = number_arg(query, "surroundAudioInfo", "196610");
    record->surround_params = query_arg(query, "surroundParams", "");
    record->gcmap = number_arg(query, "gcmap", "0");
    record->hdr_enabled = util::decimal_from_text(query_arg(query, "hdrMode", "0")) != 0;

    if (util::decimal_from_text(query_arg(query, "corever", "0")) > 0) {
      record->rtsp_cipher.emplace(record->aes_key, false);
      record->rtsp_iv_counter = 0;
    }
    record->rtsp_url_scheme = record->rtsp_cipher ? "rtspenc://" : "rtsp://";

    record->ping_payload = util::bytes_to_upper_hex(crypto::random_bytes(8));
    const std::string connect_data = crypto::random_bytes(4);
    std::memcpy(&record->control_connect_data, connect_data.data(), sizeof(record->control_connect_data));

    const auto key_id = static_cast<std::uint32_t>(util::decimal_from_text(rikeyid));
    record->aes_iv.assign(16, 0);
    for (int i = 0; i < 4; ++i) {
      record->aes_iv[i] = static_cast<std::uint8_t>(key_id >> (24 - 8 * i));
    }
    record->client_address = std::move(client_address);
    return record;
  }

}  // namespace rtsp_stream
