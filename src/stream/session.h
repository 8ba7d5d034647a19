#pragma once
// One client's native stream session: created and started by RTSP ANNOUNCE,
// stopped by any thread, joined by the RTSP server.

#include "foundation/crypto_cipher.h"
#include "foundation/event.h"
#include "foundation/mail.h"
#include "platform/common.h"
#include "platform/gamepad_feedback.h"
#include "stream/audio_sender.h"
#include "stream/launch_session.h"
#include "stream/session_config.h"
#include "stream/video_shards.h"
#include "transfer/clipboard_session.h"
#include "video/stream_records.h"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

struct rudp_peer;

namespace input {
  struct input_t;
}  // namespace input

namespace stream {

  enum class session_state_e : int {
    STOPPED = 0,
    STOPPING = 1,
    STARTING = 2,
    RUNNING = 3,
  };

  // Running native sessions in the whole process.
  extern std::atomic<int> active_session_count;

  // A session's hold on the shared transport; releasing the last one stops it.
  struct transport_ref;

  using ref_frame_range_t = std::pair<std::int64_t, std::int64_t>;

  struct session_t {
    session_t();
    ~session_t();
    session_t(const session_t &) = delete;
    session_t &operator=(const session_t &) = delete;

    session_config_t config;
    safe::mail_t mail;  // the session's own hub
    std::shared_ptr<input::input_t> input;

    // Copied from the launch record.
    std::uint32_t launch_session_id = 0;
    std::string client_unique_id;
    std::string client_certificate;  // PEM; empty for a client admitted by bearer token
    std::uint32_t control_connect_data = 0;
    std::string video_ping_payload;
    std::string audio_ping_payload;
    crypto::iv_t input_iv;

    // The control stream's cipher serves both directions; legacy input has a
    // context of its own because its IV length differs from the wrapper's.
    std::optional<crypto::aes_gcm_context> control_cipher;
    std::optional<crypto::aes_gcm_context> input_cipher;
    crypto::iv_t control_send_iv;
    crypto::iv_t control_receive_iv;
    std::uint32_t control_sequence = 0;

    std::optional<crypto::aes_gcm_context> video_cipher;  // when video encryption was agreed
    std::optional<crypto::aes_cbc_context> audio_cipher;
    std::uint32_t audio_key_id = 0;
    video_stream_state video;  // written by the video send thread only
    audio_stream_state audio;  // written by the audio send thread only

    // Learned when the session starts and from the client's first pings.
    std::string expected_address;
    std::chrono::steady_clock::time_point ping_deadline;
    boost::asio::ip::udp::endpoint video_peer;
    boost::asio::ip::udp::endpoint audio_peer;
    std::unique_ptr<platf::deinit_t> video_qos;
    std::unique_ptr<platf::deinit_t> audio_qos;

    // The control thread's alone: the client's control peer, once matched.
    // `control_bound` stays set after the peer is gone, so that no other
    // connection is ever taken for this session's client.
    rudp_peer *control_peer = nullptr;
    bool control_bound = false;
    bool ping_timed_out = false;
    // Set by the control thread when a client that announced session
    // identification connects without its connect data; from then on its
    // pings, too, are matched by address (read by the media threads).
    std::atomic<bool> identified_by_address {false};

    // Where the client's control stream arrived: the source of every media datagram.
    boost::asio::ip::address local_address() const;
    void set_local_address(const boost::asio::ip::address &address);

    // "shutdown" of the session's hub: every thread of the session finishes.
    safe::mail_event_t<bool> shutdown_event;
    safe::mail_event_t<bool> idr_event;
    safe::mail_event_t<ref_frame_range_t> invalidate_ref_frames_event;
    safe::mail_event_t<video::hdr_info_t> hdr_event;
    safe::mail_queue_t<platf::gamepad_feedback_msg_t> feedback_queue;
    // Raised by the control side once it has let go of the session.
    safe::event_t<bool> control_done;

    // Joined by stream::session::join before the session goes.
    std::thread video_thread;
    std::thread audio_thread;

    // The stream's clipboard session, when its client asked for one: opened
    // at creation, active once the control stream is bound, closed by the stop.
    std::shared_ptr<clipboard::session> clipboard_session;

    std::unique_ptr<transport_ref> transport;
    // The tag the session's packets carry on the process queues.
    void *packet_owner = nullptr;

    std::atomic<int> state {static_cast<int>(session_state_e::STOPPED)};

  private:
    mutable std::mutex local_address_mutex_;
    boost::asio::ip::address local_address_;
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
