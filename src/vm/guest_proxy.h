#pragma once
// The guest stream proxy: six host ports per VM whose guest agent is
// registered, each relayed to one port of the guest's own streaming host.
// Host ports from the base port B of the VM: B RTSP (TCP), B+1 video, B+2
// audio, B+3 control (UDP), B+4 pairing HTTPS, B+5 pairing HTTP (TCP).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vm {

  struct GuestProxyTarget {
    std::string guest_ip;
    std::int32_t https_port = 47984;
    std::int32_t http_port = 47989;
    std::int32_t rtsp_port = 48010;
    std::int32_t video_port = 47998;
    std::int32_t audio_port = 48000;
    std::int32_t control_port = 47999;
    // Kept with the session; never compared when a session is reused.
    std::string token;
    std::string domain_uuid;
  };

  struct GuestProxySessionInfo {
    std::int32_t session_id = 0;
    std::int32_t vm_id = 0;
    std::string guest_ip;
    std::int32_t guest_rtsp_port = 0;
    std::int32_t proxy_rtsp_port = 0;
    std::int32_t proxy_video_port = 0;
    std::int32_t proxy_audio_port = 0;
    std::int32_t proxy_control_port = 0;
    std::int32_t proxy_https_port = 0;
    std::int32_t proxy_http_port = 0;
    bool running = false;
  };

  namespace proxy_detail {
    struct Session;
  }

  class GuestProxyRegistry {
  public:
    static GuestProxyRegistry &instance();
    ~GuestProxyRegistry();

    // Silently ignored outside 1..65535 or with end < start; the same range
    // again leaves running sessions alone.
    void start(std::int32_t range_start, std::int32_t range_end);
    void shutdown();

    // Session id, or -1 (unconfigured, VM outside the range, bad target,
    // start failure).
    std::int32_t ensure_session(std::int32_t vm_id, const GuestProxyTarget &target, bool start_it);
    std::int32_t ensure_running_session(std::int32_t vm_id, const GuestProxyTarget &target);
    std::int32_t ensure_idle_session(std::int32_t vm_id, const GuestProxyTarget &target);
    std::int32_t ensure_session_for_ports(std::int32_t vm_id, const std::string &guest_ip, std::int32_t rtsp_port,
                                          std::int32_t video_port, std::int32_t audio_port, std::int32_t control_port);
    bool ensure_session_started(std::int32_t session_id);
    // ensure_session_started for the client whose launch the session now
    // serves, a dotted IPv4 address: from then on only that address reaches
    // the guest's RTSP and media ports. False for any other address.
    bool start_session_for_client(std::int32_t session_id, const std::string &client_ip);
    bool stop_session(std::int32_t session_id);
    bool stop_vm_sessions(std::int32_t vm_id);
    bool pause_session(std::int32_t session_id);

    std::weak_ptr<std::atomic<bool>> session_stop_flag(std::int32_t session_id);
    bool session_running(std::int32_t session_id);
    std::int32_t running_session_for_vm(std::int32_t vm_id);
    std::int32_t proxy_https_port(std::int32_t session_id);
    std::int32_t proxy_http_port(std::int32_t session_id);
    std::vector<GuestProxySessionInfo> running_sessions();
    std::string local_rtsp_url(std::int32_t session_id);
    // Points a guest's session URL at the proxy's RTSP port.
    std::string rewrite_session_url(std::int32_t session_id, const std::string &url);

    // One request over TLS to the session's guest pairing port, presenting
    // the host's own certificate. `status` is the guest's HTTP status, or -1
    // with a JSON error body. A non-empty `expected_stop_flag` must be the
    // session's current one, so a request never reaches a later session.
    std::string forward_https_request(std::int32_t session_id, const std::string &method, const std::string &target,
                                      const std::string &body, const std::string &extra_headers, int &status,
                                      const std::shared_ptr<std::atomic<bool>> &expected_stop_flag = nullptr);
    // "/cancel" to the guest of every running session, each stopped after.
    void cancel_all_sessions();
    // A JSON POST over plain TCP; the body or a JSON error body.
    std::string post_json_http(const std::string &host, std::int32_t port, const std::string &target,
                               const std::string &body);

  private:
    using SessionPtr = std::shared_ptr<proxy_detail::Session>;

    GuestProxyRegistry() = default;
    // Base port of the VM when all six ports fit the range.
    std::int64_t base_port_locked(std::int32_t vm_id) const;
    // Takes every session out of the map with its stop flag raised.
    std::vector<SessionPtr> take_all_sessions_locked();
    SessionPtr take_session_locked(std::int32_t session_id, std::int32_t vm_id);
    bool stop_one(std::int32_t session_id, std::int32_t vm_id, bool keep_registered);
    // A registered session started; a client address (network order), when
    // given, is bound to it first.
    bool start_registered(std::int32_t session_id, std::optional<std::uint32_t> client_address);

    std::mutex lifecycle_mutex;
    std::mutex sessions_mutex;
    bool configured = false;
    std::int32_t port_range_start = 0;
    std::int32_t port_range_end = 0;
    std::int64_t next_session_id = 1;
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::unordered_map<std::int32_t, SessionPtr> sessions;
  };

}  // namespace vm
