// Starting and stopping a VM, and the GPU-start preflight a client asks
// before a passthrough start. A start answers at once; a detached worker
// does the slow part (shutting down a VM that runs without its GPU, then
// the start itself) and reports only through the log.

#include "confighttp/vm_registry_reply.h"
#include "confighttp/vm_request.h"
#include "confighttp/vm_routes.h"

#include "foundation/host_unique_id.h"
#include "foundation/logging.h"
#include "foundation/test_overrides.h"
#include "vm/vm_manager.h"

#include <httpkit/request_head.h>

#include <charconv>
#include <chrono>
#include <thread>

namespace confighttp {

  namespace {

    // Tells whether `id` still names the VM the caller meant, since an id alone could come to
    // stand for another one. Both values must match in the same entry, and a VM no longer listed
    // counts as a mismatch. Callers skip this test when they hold no uuid.
    bool vm_identity_matches(vm::VmManager &manager, std::int32_t id, const std::string &uuid) {
      for (const auto &info : manager.list_vms()) {
        if (info.vm_id == id && info.spec.uuid == uuid) {
          return true;
        }
      }
      return false;
    }

    // The difference between the last two decides what follows: a timeout of the graceful stop
    // leads to a forced one, while an abandoned wait ends the whole start.
    enum class wait_end { stopped, timed_out, abandoned };

    // One second between two looks at a stopping VM; the test suite shortens
    // it so that the 90 and 15 rounds of a stubborn guest pass quickly.
    std::chrono::milliseconds stop_wait_round() {
      // Worked out once, on the first call; later changes to the override have no effect.
      static const auto round = [] {
        const auto text = test_override("VELTRANE_TEST_VM_STOP_ROUND_MS");
        int milliseconds = 0;
        // Unparsable, overflowing, zero or negative text falls back to 1000 ms. from_chars stops
        // at the first non-digit, so "20ms" counts as 20.
        if (!text || std::from_chars(text->data(), text->data() + text->size(), milliseconds).ec != std::errc {} ||
            milliseconds <= 0) {
          return std::chrono::milliseconds {1000};
        }
        return std::chrono::milliseconds {milliseconds};
      }();
      return round;
    }

    // Up to `rounds` rounds for the VM to reach the stopped state; an error
    // state or a changed identity abandons the start.
    wait_end wait_for_stop(vm::VmManager &manager, std::int32_t id, const std::string &uuid, int rounds) {
      // Each round looks first and sleeps afterwards, so a VM that is already stopped costs no
      // delay, and 90 rounds of 1000 ms sleep for 90 s at most.
      for (int round = 0; round < rounds; ++round) {
        const auto state = manager.vm_state(id);
        if (state == vm::VmState::stopped) {
          return wait_end::stopped;
        }
        // This comes after the test for the stopped state, so `stopped` says nothing about
        // identity; callers have to check that themselves.
        if ((!uuid.empty() && !vm_identity_matches(manager, id, uuid)) || state == vm::VmState::error) {
          return wait_end::abandoned;
        }
        std::this_thread::sleep_for(stop_wait_round());
      }
      // One more look, because the VM may have stopped during the last sleep.
      return manager.vm_state(id) == vm::VmState::stopped ? wait_end::stopped : wait_end::timed_out;
    }

    // In passthrough mode a VM that runs without its GPU is shut down first:
    // gracefully for up to 90 s, then by force for up to 15 s more.
    bool stop_for_passthrough(vm::VmManager &manager, std::int32_t id, const std::string &uuid) {
      // True means that the start may go on, not that something was stopped: a VM that is not
      // running, or already holds its GPU, needs no shutdown.
      if (manager.vm_state(id) != vm::VmState::running || manager.vm_has_gpu_on_vfio(id)) {
        return true;
      }
      BOOST_LOG(info_log) << "VM " << id << " is running without the GPU; stopping it for passthrough start";
      if (!manager.stop_vm(id, false, uuid)) {
        return false;
      }
      auto end = wait_for_stop(manager, id, uuid, 90);
      // The identity is checked again for both remaining outcomes. A stopped result was returned
      // without looking at the uuid, and after a timeout the forced stop below must not hit a
      // different VM that now has this id.
      if (end == wait_end::abandoned || (!uuid.empty() && !vm_identity_matches(manager, id, uuid))) {
        return false;
      }
      if (end == wait_end::stopped) {
        return true;
      }
      BOOST_LOG(warning_log) << "VM " << id << " did not shut down gracefully; forcing";
      if (!manager.stop_vm(id, true, uuid)) {
        return false;
      }
      // A stop reached here is not matched against the uuid again; start_worker does that right
      // after this function returns.
      end = wait_for_stop(manager, id, uuid, 15);
      if (end == wait_end::abandoned) {
        return false;
      }
      if (end != wait_end::stopped) {
        BOOST_LOG(error_log) << "VM " << id << " could not be stopped for GPU passthrough start";
        return false;
      }
      return true;
    }

    // Runs on a detached thread that outlives the request, so it takes its arguments by value and
    // has no response to write to. The client has been answered already, and refusals here are at
    // most logged.
    void start_worker(std::int32_t id, bool passthrough, std::string uuid, bool allow_vm_restart) {
      auto &manager = vm::VmManager::instance();
      if (!uuid.empty() && !vm_identity_matches(manager, id, uuid)) {
        return;
      }
      if (passthrough) {
        // The handler ran the same preflight, but things may have changed since. Running it before
        // the shutdown means that a blocked GPU preparation leaves a running guest untouched.
        auto preflight = manager.preflight_gpu_start(id, uuid);
        if (!preflight.ok) {
          BOOST_LOG(warning_log) << "GPU preparation blocked before VM shutdown: " << preflight.code << ": " << preflight.message;
          return;
        }
        // Either there is nothing left to do, or the VM has come to need a restart that the client
        // never confirmed, for example because it was started without its GPU after the handler
        // looked.
        if (preflight.already_assigned || (preflight.requires_vm_restart && !allow_vm_restart)) {
          return;
        }
        if (!stop_for_passthrough(manager, id, uuid)) {
          return;
        }
      }
      // Stopping can take about 105 s (90 graceful, 15 forced), long enough for the id to change
      // hands.
      if (!uuid.empty() && !vm_identity_matches(manager, id, uuid)) {
        return;
      }
      if (!manager.start_vm(id, passthrough, uuid)) {
        BOOST_LOG(error_log) << "VM start failed: " << manager.last_error_text();
      }
    }

    // An absent member and an empty string look the same to the caller. A null or a number throws
    // instead, which the route answers as an invalid request.
    std::string text_member(const nlohmann::json &body, const char *name) {
      auto found = body.find(name);
      return found == body.end() ? std::string() : found->get<std::string>();
    }

  }  // namespace

  void postVmStart(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      const auto id = path_vm_id(*request);
      // Only the existence of the domain matters here. On failure the helper has already replied,
      // so nothing more may be sent.
      if (!registered_domain_or_reply(response, id)) {
        return;
      }
      auto &manager = vm::VmManager::instance();
      // An argument of its own: "name=gpu=false" is no console start.
      bool passthrough = !query_argument_is(request->query_string, "gpu", "false");
      std::string uuid;
      bool allow_vm_restart = false;
      // An empty body is allowed and keeps the defaults; object_of would throw on it.
      if (auto text = body_of(*request); !text.empty()) {
        auto body = object_of(text);
        // The body outranks the query: "?gpu=false" with {"gpu": true} is a passthrough start.
        if (auto gpu = body.find("gpu"); gpu != body.end()) {
          passthrough = gpu->get<bool>();
        }
        uuid = text_member(body, "vm_uuid");
        allow_vm_restart = body.value("allow_vm_restart", false);
        auto host = text_member(body, "host_uuid");
        if (!host.empty() && host != host_unique_id()) {
          reply_vm_error(response, "Host identity changed; refresh the host");
          return;
        }
      }
      if (passthrough) {
        auto preflight = manager.preflight_gpu_start(id, uuid);
        // An already assigned GPU is answered with the preflight's own result and no worker is
        // started.
        if (!preflight.ok || preflight.already_assigned) {
          reply_json(response, make_vm_preflight_json(id, preflight));
          return;
        }
        // From here on the uuid the preflight found is used, so the later checks can work even if
        // the client sent none.
        uuid = preflight.vm_uuid;
        if (preflight.requires_vm_restart && !allow_vm_restart) {
          // Only the verdict and its texts change in the copy. requires_vm_restart stays true,
          // which tells the client to repeat the request with allow_vm_restart.
          auto refusal = preflight;
          refusal.ok = false;
          refusal.code = "vm_restart_required";
          refusal.message = "The VM is now running without its GPU and requires an explicitly confirmed restart.";
          refusal.next_action = "Refresh VM preparation and confirm the restart after saving guest work.";
          reply_json(response, make_vm_preflight_json(id, refusal));
          return;
        }
      }
      // In passthrough mode this tests the preflight's uuid, in console mode the client's. A
      // console start without a uuid is not tested.
      if (!uuid.empty() && !vm_identity_matches(manager, id, uuid)) {
        reply_vm_error(response, "VM identity changed; refresh the VM list");
        return;
      }
      // Status true only says that the start was accepted; its outcome is not known yet.
      reply_json(response, {{"status", true},
                            {"vm_id", id},
                            {"message", passthrough ? "VM start initiated (GPU passthrough)" : "VM start initiated (console mode)"}});
      std::thread(start_worker, id, passthrough, uuid, allow_vm_restart).detach();
    });
  }

  void postVmStop(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      const auto id = path_vm_id(*request);
      // Both stop routes share this handler and only the path tells them apart:
      // "/api/vms/7/force-stop" forces, "/api/vms/7/stop" does not.
      const bool force = request->path.find("force-stop") != std::string::npos;
      std::string uuid;
      if (auto text = body_of(*request); !text.empty()) {
        auto body = object_of(text);
        if (body.contains("vm_uuid") || body.contains("host_uuid")) {
          // Both named or neither: at() throws for the missing one.
          uuid = body.at("vm_uuid").get<std::string>();
          // An empty vm_uuid is refused just like a foreign host, so a client that names
          // identities cannot fall back to a stop by id alone.
          if (uuid.empty() || body.at("host_uuid").get<std::string>() != host_unique_id()) {
            reply_vm_error(response, "Host/VM identity missing or changed; no stop performed");
            return;
          }
        }
      }
      auto &manager = vm::VmManager::instance();
      nlohmann::json reply {{"vm_id", id}, {"vm_uuid", uuid}};
      // The reply gives the result of this call without waiting for the stopped state, unlike
      // stop_for_passthrough.
      const bool stopped = manager.stop_vm(id, force, uuid);
      reply["status"] = stopped;
      if (!stopped) {
        reply["error"] = manager.last_error_text();
      }
      reply_json(response, reply);
    });
  }

  void getVmPreflight(response_ptr response, request_ptr request) {
    if (!check_web_access(response, request)) {
      return;
    }
    // This route does not pass through vm_admin_route, so it catches for itself. An id such as
    // 3000000000 does not fit 32 bits and ends here as "Preflight failed: ...".
    try {
      const auto id = path_vm_id(*request);
      auto query = httpkit::parse_query_string(request->query_string);
      auto host = query.find("host_uuid");
      auto uuid = query.find("vm_uuid");
      // Both identities are mandatory here, whereas postVmStart skips the check for one that is
      // absent.
      if (host == query.end() || host->second != host_unique_id() || uuid == query.end() || uuid->second.empty()) {
        reply_json(response, {{"status", false},
                              {"code", "identity_changed"},
                              {"error", "Host/VM identity missing or changed; refresh the VM list"}});
        return;
      }
      reply_json(response, make_vm_preflight_json(id, vm::VmManager::instance().preflight_gpu_start(id, uuid->second)));
    }
    catch (const std::exception &error) {
      reply_vm_error(response, std::string("Preflight failed: ") + error.what());
    }
  }

}  // namespace confighttp
