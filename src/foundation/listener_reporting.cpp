#include "foundation/listener_reporting.h"

#include "foundation/host_supervision.h"
#include "foundation/logging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/ip/v6_only.hpp>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace host_supervision {

  namespace {
    double monotonic_seconds() {
      timespec now {};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

    std::string utc_timestamp() {
      auto now = std::chrono::system_clock::now();
      auto seconds = std::chrono::system_clock::to_time_t(now);
      auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
      std::tm utc {};
      ::gmtime_r(&seconds, &utc);
      char text[40];
      auto n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
      std::snprintf(text + n, sizeof(text) - n, ".%03dZ", static_cast<int>(millis));
      return text;
    }

    [[noreturn]] void throw_errno(int error, const char *what) {
      throw boost::system::system_error(boost::system::error_code {error, boost::system::system_category()}, what);
    }

    void arm_heartbeat(const std::shared_ptr<listener_watch::heartbeat_state> &heartbeat) {
      auto &timer = heartbeat->timer;
      auto now = std::chrono::steady_clock::now();
      auto expiry = now < std::chrono::steady_clock::time_point::max() - std::chrono::seconds {1} ?
                      now + std::chrono::seconds {1} :
                      std::chrono::steady_clock::time_point::max();
      timer.expires_at(expiry);
      std::weak_ptr<listener_watch::heartbeat_state> weak = heartbeat;
      timer.async_wait([weak](const boost::system::error_code &error) {
        auto alive = weak.lock();
        if (!alive || error || shutdown_requested()) {
          return;
        }
        // A heartbeat that finds the channel busy is skipped, never delayed.
        send_supervisor_message({{"event", "heartbeat"}, {"port", alive->port}, {"monotonic", monotonic_seconds()}}, 0);
        arm_heartbeat(alive);
      });
    }
  }  // namespace

  void report_listener_event(std::string_view name, boost::asio::ip::tcp::acceptor &acceptor) {
    double monotonic = monotonic_seconds();
    boost::system::error_code error;
    auto local = acceptor.local_endpoint(error);
    if (error) {
      throw boost::system::system_error(error, "local_endpoint");
    }
    bool ipv6_only = false;
    if (local.address().is_v6()) {
      boost::asio::ip::v6_only option;
      acceptor.get_option(option, error);
      if (error) {
        throw boost::system::system_error(error, "get_option");
      }
      ipv6_only = option.value();
    }
    auto address = local.address().to_string();
    auto timestamp = utc_timestamp();
    BOOST_LOG(info_log) << "TCP " << name << " [" << address << "]:" << local.port() << " ipv6_only=" << (ipv6_only ? 1 : 0)
                        << " timestamp=" << timestamp;

    if (is_supervised()) {
      struct stat status {};
      if (::fstat(acceptor.native_handle(), &status) != 0) {
        throw_errno(errno, "listener fstat");
      }
      if (!S_ISSOCK(status.st_mode) || status.st_ino == 0) {
        throw_errno(EBADF, "listener inode");
      }
      nlohmann::json event {
        {"event", name},
        {"port", local.port()},
        {"address", address},
        {"ipv6_only", ipv6_only},
        {"inode", std::to_string(status.st_ino)},
        {"monotonic", monotonic},
        {"timestamp", timestamp},
      };
      if (!send_supervisor_message(event, 100)) {
        mark_channel_lost();
      }
    }

    if (name == "listening") {
      mark_listener_listening(local.port());
    }
  }

  void report_listener_bound(boost::asio::ip::tcp::acceptor &acceptor) {
    int fd = acceptor.native_handle();
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      throw_errno(errno, "listener CLOEXEC");
    }
    report_listener_event("bound", acceptor);
  }

  void listener_watch::start(boost::asio::ip::tcp::acceptor &acceptor) {
    if (started_) {
      return;
    }
    started_ = true;
    report_listener_event("listening", acceptor);
    if (!is_supervised()) {
      return;
    }
    boost::system::error_code error;
    auto local = acceptor.local_endpoint(error);
    if (error) {
      throw boost::system::system_error(error, "local_endpoint");
    }
    heartbeat_ = std::make_shared<heartbeat_state>(acceptor.get_executor(), local.port());
    arm_heartbeat(heartbeat_);
  }

  void listener_watch::stop() {
    if (heartbeat_) {
      heartbeat_->timer.cancel();
      heartbeat_.reset();
    }
  }

}  // namespace host_supervision
