// The process-wide registry of guest proxy sessions: one per VM, its ports
// derived from the VM id. Sessions are started and joined only outside the
// sessions mutex; the lifecycle mutex serialises every change.

#include "vm/guest_proxy.h"

#include "vm/guest_proxy_session.h"

#include "foundation/logging.h"

#include <arpa/inet.h>

#include <limits>

namespace vm {

  namespace {

    using proxy_detail::Session;

    bool valid_port(std::int32_t port) {
      return port >= 1 && port <= 65535;
    }

    bool dotted_ipv4(const std::string &text, in_addr &address) {
      return text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &address) == 1;
    }

    bool valid_target(const GuestProxyTarget &target) {
      for (int index = 0; index < proxy_detail::socket_count; ++index) {
        if (!valid_port(proxy_detail::guest_port_of(target, index))) {
          return false;
        }
      }
      in_addr guest {};
      return dotted_ipv4(target.guest_ip, guest);
    }

    bool same_target(const GuestProxyTarget &a, const GuestProxyTarget &b) {
      return a.guest_ip == b.guest_ip && a.https_port == b.https_port && a.http_port == b.http_port &&
             a.rtsp_port == b.rtsp_port && a.video_port == b.video_port && a.audio_port == b.audio_port &&
             a.control_port == b.control_port && a.domain_uuid == b.domain_uuid;
    }

    void raise(Session &session) {
      session.running = false;
      session.stop_flag->store(true);
    }

  }  // namespace

  GuestProxyRegistry &GuestProxyRegistry::instance() {
    static GuestProxyRegistry registry;
    return registry;
  }

  GuestProxyRegistry::~GuestProxyRegistry() {
    shutdown();
  }

  std::int64_t GuestProxyRegistry::base_port_locked(std::int32_t vm_id) const {
    if (!configured || vm_id < 0) {
      return -1;
    }
    const std::int64_t base = std::int64_t {port_range_start} + 6 * std::int64_t {vm_id};
    if (base <= 0 || base + 4 >= port_range_end || base > 65530) {
      return -1;
    }
    return base;
  }

  std::vector<GuestProxyRegistry::SessionPtr> GuestProxyRegistry::take_all_sessions_locked() {
    std::vector<SessionPtr> taken;
    for (auto &[id, session] : sessions) {
      raise(*session);
      taken.push_back(std::move(session));
    }
    sessions.clear();
    return taken;
  }

  void GuestProxyRegistry::start(std::int32_t range_start, std::int32_t range_end) {
    if (range_start <= 0 || range_end < range_start || range_end > 65535) {
      return;
    }
    std::lock_guard lifecycle {lifecycle_mutex};
    std::vector<SessionPtr> taken;
    {
      std::lock_guard lock {sessions_mutex};
      if (configured && port_range_start == range_start && port_range_end == range_end) {
        return;
      }
      stop_flag->store(true);
      stop_flag = std::make_shared<std::atomic<bool>>(false);
      taken = take_all_sessions_locked();
      port_range_end = range_end;
      port_range_start = range_start;
      configured = true;
    }
    for (auto &session : taken) {
      proxy_detail::stop(*session);
    }
  }

  void GuestProxyRegistry::shutdown() {
    std::lock_guard lifecycle {lifecycle_mutex};
    std::vector<SessionPtr> taken;
    {
      std::lock_guard lock {sessions_mutex};
      configured = false;
      stop_flag->store(true);
      taken = take_all_sessions_locked();
    }
    for (auto &session : taken) {
      proxy_detail::stop(*session);
    }
  }

  std::int32_t GuestProxyRegistry::ensure_session(std::int32_t vm_id, const GuestProxyTarget &target, bool start_it) {
    std::lock_guard lifecycle {lifecycle_mutex};
    std::unique_lock lock {sessions_mutex};
    const auto base = base_port_locked(vm_id);
    if (base < 0 || !valid_target(target)) {
      return -1;
    }
    SessionPtr old;
    for (auto &[id, session] : sessions) {
      if (session->vm_id == vm_id) {
        old = session;
        break;
      }
    }
    if (old && same_target(old->target, target)) {
      if (old->running || !start_it) {
        return old->id;
      }
      sessions.erase(old->id);
      lock.unlock();
      if (!proxy_detail::start(*old)) {
        return -1;
      }
      lock.lock();
      sessions[old->id] = old;
      return old->id;
    }
    if (next_session_id > std::numeric_limits<std::int32_t>::max()) {
      return -1;
    }
    auto fresh = std::make_shared<Session>();
    fresh->id = static_cast<std::int32_t>(next_session_id++);
    fresh->vm_id = vm_id;
    fresh->base_port = static_cast<std::int32_t>(base);
    fresh->target = target;
    if (old) {
      // The old relay must let go of the ports before the new one binds them.
      raise(*old);
      sessions.erase(old->id);
      lock.unlock();
      proxy_detail::stop(*old);
      old.reset();
    } else {
      lock.unlock();
    }
    if (start_it && !proxy_detail::start(*fresh)) {
      return -1;
    }
    lock.lock();
    sessions[fresh->id] = fresh;
    return fresh->id;
  }

  std::int32_t GuestProxyRegistry::ensure_running_session(std::int32_t vm_id, const GuestProxyTarget &target) {
    return ensure_session(vm_id, target, true);
  }

  std::int32_t GuestProxyRegistry::ensure_idle_session(std::int32_t vm_id, const GuestProxyTarget &target) {
    return ensure_session(vm_id, target, false);
  }

  std::int32_t GuestProxyRegistry::ensure_session_for_ports(std::int32_t vm_id, const std::string &guest_ip,
                                                            std::int32_t rtsp_port, std::int32_t video_port,
                                                            std::int32_t audio_port, std::int32_t control_port) {
    GuestProxyTarget target;
    target.guest_ip = guest_ip;
    target.rtsp_port = rtsp_port;
    target.video_port = video_port;
    target.audio_port = audio_port;
    target.control_port = control_port;
    return ensure_session(vm_id, target, false);
  }

  bool GuestProxyRegistry::ensure_session_started(std::int32_t session_id) {
    return start_registered(session_id, std::nullopt);
  }

  bool GuestProxyRegistry::start_session_for_client(std::int32_t session_id, const std::string &client_ip) {
    in_addr client {};
    if (!dotted_ipv4(client_ip, client)) {
      // The proxy listens on IPv4 only: such a client could not reach it.
      BOOST_LOG(warning_log) << "VM proxy session " << session_id << " not started for client [" << client_ip
                             << "]: not an IPv4 address";
      return false;
    }
    return start_registered(session_id, client.s_addr);
  }

  bool GuestProxyRegistry::start_registered(std::int32_t session_id, std::optional<std::uint32_t> client_address) {
    std::lock_guard lifecycle {lifecycle_mutex};
    std::unique_lock lock {sessions_mutex};
    auto found = sessions.find(session_id);
    if (found == sessions.end()) {
      return false;
    }
    if (client_address) {
      found->second->client_address = *client_address;
    }
    if (found->second->running) {
      return true;
    }
    auto session = found->second;
    sessions.erase(found);
    lock.unlock();
    const bool started = proxy_detail::start(*session);
    lock.lock();
    sessions[session_id] = session;
    return started;
  }

  GuestProxyRegistry::SessionPtr GuestProxyRegistry::take_session_locked(std::int32_t session_id, std::int32_t vm_id) {
    for (auto &[id, session] : sessions) {
      if ((session_id >= 0 && id == session_id) || (session_id < 0 && session->vm_id == vm_id)) {
        return session;
      }
    }
    return nullptr;
  }

  bool GuestProxyRegistry::stop_one(std::int32_t session_id, std::int32_t vm_id, bool keep_registered) {
    std::lock_guard lifecycle {lifecycle_mutex};
    SessionPtr session;
    {
      std::lock_guard lock {sessions_mutex};
      session = take_session_locked(session_id, vm_id);
      if (!session) {
        return false;
      }
      raise(*session);
      if (!keep_registered) {
        sessions.erase(session->id);
      }
    }
    proxy_detail::stop(*session);
    return true;
  }

  bool GuestProxyRegistry::stop_session(std::int32_t session_id) {
    return session_id >= 0 && stop_one(session_id, -1, false);
  }

  bool GuestProxyRegistry::stop_vm_sessions(std::int32_t vm_id) {
    return stop_one(-1, vm_id, false);
  }

  bool GuestProxyRegistry::pause_session(std::int32_t session_id) {
    return session_id >= 0 && stop_one(session_id, -1, true);
  }

  std::weak_ptr<std::atomic<bool>> GuestProxyRegistry::session_stop_flag(std::int32_t session_id) {
    std::lock_guard lock {sessions_mutex};
    auto found = sessions.find(session_id);
    if (found == sessions.end() || !found->second->running) {
      return {};
    }
    return found->second->stop_flag;
  }

  bool GuestProxyRegistry::session_running(std::int32_t session_id) {
    std::lock_guard lock {sessions_mutex};
    auto found = sessions.find(session_id);
    return found != sessions.end() && found->second->running;
  }

  std::int32_t GuestProxyRegistry::running_session_for_vm(std::int32_t vm_id) {
    std::lock_guard lock {sessions_mutex};
    for (auto &[id, session] : sessions) {
      if (session->vm_id == vm_id) {
        return session->running ? id : -1;
      }
    }
    return -1;
  }

  std::int32_t GuestProxyRegistry::proxy_https_port(std::int32_t session_id) {
    std::lock_guard lock {sessions_mutex};
    auto found = sessions.find(session_id);
    return found == sessions.end() ? -1 : found->second->base_port + 4;
  }

  std::int32_t GuestProxyRegistry::proxy_http_port(std::int32_t session_id) {
    std::lock_guard lock {sessions_mutex};
    auto found = sessions.find(session_id);
    return found == sessions.end() ? -1 : found->second->base_port + 5;
  }

  std::vector<GuestProxySessionInfo> GuestProxyRegistry::running_sessions() {
    std::lock_guard lock {sessions_mutex};
    std::vector<GuestProxySessionInfo> list;
    for (auto &[id, session] : sessions) {
      if (!session->running) {
        continue;
      }
      const auto b = session->base_port;
      list.push_back({id, session->vm_id, session->target.guest_ip, session->target.rtsp_port, b, b + 1, b + 2, b + 3,
                      b + 4, b + 5, true});
    }
    return list;
  }

  std::string GuestProxyRegistry::local_rtsp_url(std::int32_t session_id) {
    std::lock_guard lock {sessions_mutex};
    auto found = sessions.find(session_id);
    return found == sessions.end() ? std::string {} : "rtsp://127.0.0.1:" + std::to_string(found->second->base_port);
  }

  std::string GuestProxyRegistry::rewrite_session_url(std::int32_t session_id, const std::string &url) {
    std::lock_guard lock {sessions_mutex};
    auto found = sessions.find(session_id);
    if (found == sessions.end()) {
      return url;
    }
    const auto &session = *found->second;
    std::string result = url;
    const std::string encrypted = "rtspenc://";
    if (auto at = result.find(encrypted); at != std::string::npos) {
      result.replace(at, encrypted.size(), "rtsp://");
    }
    const auto guest = session.target.guest_ip + ":" + std::to_string(session.target.rtsp_port);
    if (auto at = result.find(guest); at != std::string::npos) {
      result.replace(at, guest.size(), "0.0.0.0:" + std::to_string(session.base_port));
    }
    return result;
  }

}  // namespace vm
