#pragma once
// One client's native stream session: created and started by RTSP ANNOUNCE,
// stopped by any thread, joined by the RTSP server.

#include "foundation/crypto_cipher.h"
#include "foundation/event.h"
#include "foundation/mail.h"
#include "stream/launch_session.h"
#include "stream/session_config.h"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace stream {

  enum class session_state_e : int {
    STOPPED = 0,
    STOPPING = 1,
    STARTING = 2,
    RUNNING = 3,
  };

  // Running native sessions in the whole process.
  extern std::atomic<int> active_session_count;

  struct session_t {
    session_config_t config;
    safe::mail_t mail;  // the session's own hub

    // Copied from the launch record.
    std::uint32_t launch_session_id = 0;
    std::uint32_t control_connect_data = 0;
    std::string video_ping_payload;
    std::string audio_ping_payload;
    crypto::iv_t input_iv;

    std::optional<crypto::aes_gcm_context> control_cipher;
    std::optional<crypto::aes_gcm_context> video_cipher;  // when video encryption was agreed
    std::optional<crypto::aes_cbc_context> audio_cipher;
    std::uint32_t audio_key_id = 0;

    std::uint32_t video_sequence = 0;
    std::uint64_t video_iv_counter = 0;
    std::uint32_t audio_sequence = 0;
    std::uint32_t audio_timestamp = 0;
    std::uint32_t control_sequence = 0;

    // Learned when the session starts and from the client's first pings.
    std::string expected_address;
    std::chrono::steady_clock::time_point ping_deadline;
    boost::asio::ip::udp::endpoint video_peer;
    boost::asio::ip::udp::endpoint audio_peer;

    // "shutdown" of the session's hub: every thread of the session finishes.
    safe::mail_event_t<bool> shutdown_event;
    // Raised by the control side once it has let go of the session.
    safe::event_t<bool> control_done;

    std::thread video_thread;
    std::thread audio_thread;

    std::atomic<int> state {static_cast<int>(session_state_e::STOPPED)};
  };

  using session_ptr = std::shared_ptr<session_t>;

  namespace session {

    session_ptr create(const session_config_t &config, const rtsp_stream::launch_session_t &launch);

    // 0 once the session runs, -1 when it could not join the shared transport.
    int launch(session_t &session, const std::string &client_address);

    session_state_e state(const session_t &session);

    // Any thread; only the first request on a running session has an effect.
    // A request during the start waits until the start is over.
    void request_stop(session_t &session);

    // Waits for the session's threads and its control side; the last running
    // session also does the work of the stream's end.
    void join(session_t &session);

  }  // namespace session

}  // namespace stream
