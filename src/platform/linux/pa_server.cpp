#include "platform/linux/pa_server.h"

#include "foundation/logging.h"
#include "platform/linux/pa_request.h"

#include <pulse/error.h>

namespace platf {

  std::unique_ptr<audio_control_t> create_audio_control() {
    return pa::server_t::init();
  }

}  // namespace platf

namespace platf::pa {

  std::unique_ptr<server_t> server_t::init() {
    std::unique_ptr<server_t> server(new server_t());
    server->context_ = pa_context_new(server->loop_.api(), "veltrane");
    pa_context_set_state_callback(server->context_, &server_t::state_handler, server.get());

    int result;
    {
      auto guard = server->loop_.lock();
      result = pa_context_connect(server->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
    }
    if (result != 0) {
      BOOST_LOG(error_log) << "Couldn't connect to pulseaudio: " << pa_strerror(result);
      return nullptr;
    }
    server->loop_.start();

    auto status = server->state_event_.take();
    if (status != ready) {
      // A terminated connection serves no request either: report it as a failure.
      server->terminal_status_taken_ = true;
      return nullptr;
    }
    return server;
  }

  void server_t::state_handler(pa_context *context, void *self) {
    auto &server = *static_cast<server_t *>(self);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_CONNECTING:
        BOOST_LOG(debug_log) << "Connecting to pulseaudio";
        break;
      case PA_CONTEXT_READY:
        server.state_event_.set(ready);
        break;
      case PA_CONTEXT_FAILED:
        BOOST_LOG(debug_log) << "Pulseadio context failed";
        server.state_event_.set(failed);
        break;
      case PA_CONTEXT_TERMINATED:
        BOOST_LOG(debug_log) << "Pulseadio context terminated";
        server.state_event_.set(terminated);
        break;
      default:
        break;
    }
  }

  server_t::~server_t() {
    unload_virtual_sink(stereo_module_);
    unload_virtual_sink(surround51_module_);
    unload_virtual_sink(surround71_module_);

    if (loop_.running()) {
      {
        auto guard = loop_.lock();
        pa_context_disconnect(context_);
      }
      // A failed connection has already left its status waiting; disconnecting adds nothing then.
      while (!terminal_status_taken_) {
        auto status = state_event_.take();
        terminal_status_taken_ = !status || *status == terminated || *status == failed;
      }
      loop_.quit_and_join();
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_unref(context_);
    }
  }

  std::string server_t::context_error_locked() {
    return pa_strerror(pa_context_errno(context_));
  }

  std::string server_t::context_error() {
    auto guard = loop_.lock();
    return context_error_locked();
  }

  std::string server_t::last_default_sink() {
    std::lock_guard lock(sink_mutex_);
    return last_default_sink_;
  }

  int server_t::set_default_sink(const std::string &sink) {
    BOOST_LOG(info_log) << "Setting default sink to: " << logging::wrap_in_brackets(sink);
    auto alarm = make_alarm();
    auto status = wait_for_request(loop_, *alarm, [&] {
      return pa_context_set_default_sink(context_, sink.c_str(), &success_completion, alarm.get());
    });
    if (!status) {
      BOOST_LOG(error_log) << "Couldn't create set default-sink operation: " << context_error();
      return -1;
    }
    if (*status != 0) {
      BOOST_LOG(error_log) << "Couldn't set default-sink " << logging::wrap_in_brackets(sink) << ": "
                           << context_error();
      return -1;
    }
    std::lock_guard lock(sink_mutex_);
    last_default_sink_ = sink;
    return 0;
  }

  bool server_t::is_sink_available(const std::string &sink) {
    BOOST_LOG(warning_log) << "audio_control_t::is_sink_available() unimplemented: " << sink;
    return true;
  }

}  // namespace platf::pa
