#include "pairing/launch/launch_protocol.h"

#include "display/display_session.h"
#include "foundation/config.h"
#include "foundation/hex_text.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "pairing/launch/launch_services.h"
#include "stream/decimal_text.h"
#include "video/encoder_probe.h"
#include "stream/neighbours.h"
#include "stream/rtsp_stream.h"

#include <cstdlib>

namespace pairhttp {

  namespace {

    constexpr int vm_app_id_base = 10000;

    constexpr const char *missing_launch_argument = "Missing a required launch parameter";
    constexpr const char *missing_resume_argument = "Missing a required resume parameter";
    constexpr const char *capture_busy = "Host capture or GPU preparation is busy. Please retry shortly.";
    constexpr const char *app_already_running = "An app is already running on this host";
    constexpr const char *no_app_to_resume = "No running app to resume";
    constexpr const char *launch_display_changed =
      "The matched Host display changed before streaming. Recheck Display Setup and try again.";
    constexpr const char *resume_display_changed =
      "The matched Host display changed before resuming. Recheck Display Setup and try again.";
    constexpr const char *gpu_reserved =
      "The host GPU is reserved for VM use or recovery. Select the VM or use the existing host recovery controls.";
    constexpr const char *encoder_failed = "Failed to initialize video capture/encoding. Is a display connected and turned on?";
    constexpr const char *encryption_unsupported = "Encryption is mandatory for this host but unsupported by the client";
    constexpr const char *app_launch_failed = "Failed to start the specified application";
    // The RTSP server keeps one launch at a time; a second one would be dropped.
    constexpr const char *launch_pending = "Another stream launch is pending. Please retry shortly.";
    constexpr const char *invalid_stream_key = "Invalid stream key";

    using ptree = boost::property_tree::ptree;

    void set_status(ptree &tree, int code, const char *message = nullptr) {
      tree.put("root.<xmlattr>.status_code", code);
      if (message) {
        tree.put("root.<xmlattr>.status_message", message);
      }
    }

    void fail(ptree &tree, int code, const char *message, const char *flag_element) {
      set_status(tree, code, message);
      if (flag_element) {
        tree.put(std::string {"root."} + flag_element, 0);
      }
    }

    bool has_argument(const launch_request_t &request, const char *name) {
      return request.query(name) != nullptr;
    }

    void succeed(ptree &tree, const rtsp_stream::launch_session_t &launch, const launch_request_t &request, const char *flag_element) {
      set_status(tree, 200);
      tree.put("root.sessionUrl0", launch.rtsp_url_scheme + net::address_for_url(request.local_address) + ':' +
                                     std::to_string(net::offset_port(21)));
      tree.put(std::string {"root."} + flag_element, 1);
      if (!launch.clipboard_session_id.empty()) {
        tree.put("root.ClipboardProtocol", 1);
        tree.put("root.ClipboardSession", util::bytes_to_lower_hex(launch.clipboard_session_id));
      }
    }

    // Busy when the probe lock is taken elsewhere or a browser stream holds the capture.
    bool take_probe_lock(std::unique_lock<std::recursive_mutex> &lock) {
      lock = video::try_lock_encoder_probe();
      return lock.owns_lock() && !stream::neighbours().browser_capture_held();
    }

    enum class display_prep_e {
      ready,
      display_changed,
      probe_failed,
    };

    // Configures the display (only with no stream running and no matched
    // display) and probes the encoders (only with no stream running).
    display_prep_e prepare_display(const rtsp_stream::launch_session_t &launch, const launch_request_t &request, int streams,
                                   bool &configured, const char *&probe_message) {
      const std::string display_match = rtsp_stream::query_arg(request.query, "displaymatch", "");
      if (display_match.empty()) {
        if (streams != 0) {
          return display_prep_e::ready;
        }
        configured = true;
        display_device::configure_for_session(
          config::video, display_device::session_request {launch.width, launch.height, launch.fps, launch.hdr_enabled, launch.sops_enabled});
      }
      else {
        if (!launch_services::display_mode_still_matches(display_match, launch.width, launch.height, launch.fps)) {
          return display_prep_e::display_changed;
        }
        if (streams != 0) {
          return display_prep_e::ready;
        }
      }
      if (video::probe_encoder_support(0) != 0) {
        probe_message = video::encoder_probe_status().state == video::probe_state::gpu_reserved ? gpu_reserved : encoder_failed;
        return display_prep_e::probe_failed;
      }
      return display_prep_e::ready;
    }

    bool refuses_clear_rtsp(const rtsp_stream::launch_session_t &launch, const launch_request_t &request) {
      if (net::encryption_mode_for_address(request.peer_address) == 2 && !launch.rtsp_cipher) {
        BOOST_LOG(error_log) << "Rejecting client that cannot comply with mandatory encryption requirement";
        return true;
      }
      return false;
    }

    // Display, encoders and encryption policy; false once the failure is in the reply.
    bool ready_to_stream(ptree &tree, const rtsp_stream::launch_session_t &launch, const launch_request_t &request, int streams,
                         bool &configured, const char *display_changed_text, const char *flag_element) {
      const char *probe_message = nullptr;
      switch (prepare_display(launch, request, streams, configured, probe_message)) {
        case display_prep_e::display_changed:
          fail(tree, 409, display_changed_text, flag_element);
          return false;
        case display_prep_e::probe_failed:
          fail(tree, 503, probe_message, flag_element);
          return false;
        case display_prep_e::ready:
          break;
      }
      // Both requests answer the encryption refusal with "gamesession".
      if (refuses_clear_rtsp(launch, request)) {
        fail(tree, 403, encryption_unsupported, "gamesession");
        return false;
      }
      return true;
    }

    void set_audio_mode_from_query(bool &local_audio_play_mode, const launch_request_t &request) {
      const std::string mode = rtsp_stream::query_arg(request.query, "localAudioPlayMode", "");
      local_audio_play_mode = !mode.empty() && util::decimal_from_text(mode) != 0;
    }

    bool vm_application(int appid) {
      return config::vm.vm_enabled && appid >= vm_app_id_base && launch_services::is_vm_app_id(appid);
    }

    // Null when the stream key is unusable.
    rtsp_stream::launch_session_ptr build_launch(bool local_audio_play_mode, const launch_request_t &request) {
      auto launch = rtsp_stream::build_launch_session(local_audio_play_mode, request.query, request.peer_address);
      if (launch) {
        launch->client_certificate = request.client_certificate;
      }
      return launch;
    }

  }  // namespace

  int launch_app_id(const rtsp_stream::query_lookup_t &query) {
    const std::string *text = query("appid");
    return text && !text->empty() ? static_cast<int>(util::decimal_from_text(*text)) : 0;
  }

  launch_reply_t launch(bool &local_audio_play_mode, const launch_request_t &request) {
    launch_reply_t reply;
    auto &tree = reply.tree;
    if (!has_argument(request, "rikey") || !has_argument(request, "rikeyid") || !has_argument(request, "appid")) {
      fail(tree, 400, missing_launch_argument, "resume");
      return reply;
    }
    const int appid = launch_app_id(request.query);
    if (vm_application(appid)) {
      // The guest proxy relays and rewrites clear RTSP only.
      if (net::encryption_mode_for_address(request.peer_address) == 2) {
        BOOST_LOG(error_log) << "Rejecting client that cannot comply with mandatory encryption requirement";
        fail(tree, 403, encryption_unsupported, "gamesession");
        return reply;
      }
      launch_services::forward_launch_to_guest(appid - vm_app_id_base, request, tree);
      return reply;
    }
    if (!has_argument(request, "localAudioPlayMode")) {
      fail(tree, 400, missing_launch_argument, "resume");
      return reply;
    }

    // Held until the work is done; released before the reply is written.
    std::unique_lock<std::recursive_mutex> probe_lock;
    if (!take_probe_lock(probe_lock)) {
      fail(tree, 503, capture_busy, "gamesession");
      return reply;
    }
    if (launch_services::running_app_id() > 0) {
      fail(tree, 400, app_already_running, "resume");
      return reply;
    }
    if (rtsp_stream::launch_session_pending()) {
      fail(tree, 503, launch_pending, "gamesession");
      return reply;
    }

    set_audio_mode_from_query(local_audio_play_mode, request);
    auto launch = build_launch(local_audio_play_mode, request);
    if (!launch) {
      fail(tree, 400, invalid_stream_key, "gamesession");
      return reply;
    }

    if (!ready_to_stream(tree, *launch, request, rtsp_stream::session_count(), reply.revert_display_after_reply,
                         launch_display_changed, "gamesession")) {
      return reply;
    }
    if (appid > 0) {
      if (int result = launch_services::launch_app(appid, launch)) {
        fail(tree, result, app_launch_failed, "gamesession");
        return reply;
      }
    }
    if (!rtsp_stream::raise_launch_session(launch)) {
      // Another launch slipped in: the client must not be told it may connect.
      if (appid > 0) {
        launch_services::stop_app();
      }
      fail(tree, 503, launch_pending, "gamesession");
      return reply;
    }
    succeed(tree, *launch, request, "gamesession");
    reply.revert_display_after_reply = false;
    return reply;
  }

  launch_reply_t resume(bool &local_audio_play_mode, const launch_request_t &request) {
    if (const std::string *appid = request.query("appid"); appid && !appid->empty() && vm_application(launch_app_id(request.query))) {
      return launch(local_audio_play_mode, request);
    }
    launch_reply_t reply;
    auto &tree = reply.tree;
    std::unique_lock<std::recursive_mutex> probe_lock;
    if (!take_probe_lock(probe_lock)) {
      fail(tree, 503, capture_busy, "resume");
      return reply;
    }
    if (launch_services::running_app_id() == 0) {
      fail(tree, 503, no_app_to_resume, "resume");
      return reply;
    }
    if (!has_argument(request, "rikey") || !has_argument(request, "rikeyid")) {
      fail(tree, 400, missing_resume_argument, "resume");
      return reply;
    }
    if (rtsp_stream::launch_session_pending()) {
      fail(tree, 503, launch_pending, "resume");
      return reply;
    }

    const int streams = rtsp_stream::session_count();
    if (streams == 0 && has_argument(request, "localAudioPlayMode")) {
      set_audio_mode_from_query(local_audio_play_mode, request);
    }
    auto launch = build_launch(local_audio_play_mode, request);
    if (!launch) {
      fail(tree, 400, invalid_stream_key, "resume");
      return reply;
    }

    // A failed resume leaves a display configuration it applied in place.
    bool configured = false;
    if (!ready_to_stream(tree, *launch, request, streams, configured, resume_display_changed, "resume")) {
      return reply;
    }
    if (!rtsp_stream::raise_launch_session(launch)) {
      fail(tree, 503, launch_pending, "resume");
      return reply;
    }
    succeed(tree, *launch, request, "resume");
    return reply;
  }

  launch_reply_t cancel(const launch_request_t &request) {
    // With browser hosting the lock orders "/cancel" against browser streams
    // and encoder probes; it is held until the reply has been built.
    std::unique_lock<std::recursive_mutex> probe_lock;
    if (config::browser.browser_enable) {
      probe_lock = video::try_lock_encoder_probe();
      if (!probe_lock.owns_lock()) {
        probe_lock.lock();
      }
    }
    // The client gives up its own launch too, so that it can launch again at once.
    rtsp_stream::cancel_launch_session_from(request.peer_address);
    rtsp_stream::terminate_sessions();
    if (launch_services::running_app_id() > 0) {
      launch_services::stop_app();
    }
    if (config::vm.vm_enabled && !std::getenv("VELTRANE_VM_GUEST")) {
      launch_services::forward_cancel_to_guests();
    }
    display_device::revert_configuration();

    launch_reply_t reply;
    set_status(reply.tree, 200);
    reply.tree.put("root.cancel", 1);
    return reply;
  }

}  // namespace pairhttp
