#pragma once
// One session's input on the real task pool (one worker) over the virtual
// device library's recording backend: a test sends client packets and reads
// the events each device would have written to the kernel.

#include "client_packets.h"
#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "input/input_state.h"

#include <vinput/recording_backend.h>

#include <gtest/gtest.h>
#include <libevdev/libevdev.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace input_test {

  using namespace std::chrono_literals;
  using vinput::RecordedEvent;

  // Holds the worker while it lives, so that packets queued meanwhile pile up
  // the way they do behind a busy worker.
  class worker_gate {
  public:
    worker_gate() {
      process_task_pool.push([opened = opened_] { opened.wait(); });
    }
    ~worker_gate() { open_.set_value(); }

  private:
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
  };

  // Every task pushed before it has run.
  inline void sync_worker() {
    process_task_pool.push([] {}).get();
  }

  // Every delayed task due within `delay` from now has run.
  inline void run_tasks_due_within(std::chrono::milliseconds delay) {
    process_task_pool.pushDelayed([] {}, delay).future.get();
  }

  template <class F>
  auto on_worker(F &&work) {
    return process_task_pool.push(std::forward<F>(work)).get();
  }

  // The events of one type, without the reports between them.
  inline std::vector<RecordedEvent> of_type(const std::vector<RecordedEvent> &events, unsigned int type) {
    std::vector<RecordedEvent> kept;
    for (const auto &event : events) {
      if (event.type == type) {
        kept.push_back(event);
      }
    }
    return kept;
  }

  // Key events as presses and releases: the keyboard's own repeat of a held
  // key (the same value again) is not a new press. `last` carries each key's
  // value from one batch of events to the next.
  inline std::vector<RecordedEvent> key_changes_since(const std::vector<RecordedEvent> &events,
                                                      std::map<unsigned int, int> &last) {
    std::vector<RecordedEvent> changes;
    for (const auto &event : of_type(events, EV_KEY)) {
      auto [at, fresh] = last.emplace(event.code, event.value);
      if (fresh || at->second != event.value) {
        at->second = event.value;
        changes.push_back(event);
      }
    }
    return changes;
  }

  inline std::vector<RecordedEvent> key_changes(const std::vector<RecordedEvent> &events) {
    std::map<unsigned int, int> last;
    return key_changes_since(events, last);
  }

  // Presses of one key: only a press after a release (or the first) counts.
  inline int presses(const std::vector<RecordedEvent> &events, unsigned int code) {
    const auto changes = key_changes(events);
    return static_cast<int>(std::count(changes.begin(), changes.end(), RecordedEvent {EV_KEY, code, 1}));
  }

  class InputTest: public ::testing::Test {
  protected:
    void SetUp() override {
      config::input = config::input_settings {};
      // Host key repeat only where a test asks for it.
      config::input.key_repeat_delay = 0ms;
      backend = std::make_shared<vinput::RecordingBackend>();
      vinput::set_uinput_backend(backend);
      process_mail_hub = safe::make_mail_hub();
      process_task_pool.start_workers(1);
      platform = input::open_platform_input();
      mouse = backend->device("Mouse passthrough");
      pointer = backend->device("Mouse passthrough (absolute)");
      keyboard = backend->device("Keyboard passthrough");
      ASSERT_TRUE(mouse && pointer && keyboard);
      session_mail = safe::make_mail_hub();
      session = input::alloc(session_mail);
      // The start's nudge there and back, out of the way of what a test sends:
      // two moves, each closed by its report.
      ASSERT_TRUE(mouse->wait_for([](const vinput::DeviceRecord &record) {
        const auto events = record.events();
        return of_type(events, EV_REL).size() == 4 && of_type(events, EV_SYN).size() == 2;
      }));
      mouse->take_events();
    }

    void TearDown() override {
      if (session) {
        input::reset(session);
        sync_worker();
        session.reset();
      }
      run_tasks_due_within(50ms);
      process_task_pool.stop_workers();
      process_task_pool.join_workers();
      platform.reset();
      vinput::set_uinput_backend(nullptr);
      process_mail_hub.reset();
      config::input = config::input_settings {};
    }

    // Queues the packets behind a held worker, then lets it work them off.
    void send(std::initializer_list<client_packets::bytes> packets) { send_to(session, packets); }

    static void send_to(const std::shared_ptr<input::input_t> &target,
                        std::initializer_list<client_packets::bytes> packets) {
      {
        worker_gate gate;
        for (const auto &packet : packets) {
          input::enqueue_packet(target, packet);
        }
      }
      sync_worker();
    }

    // The capture geometry the video side posts when it starts capturing.
    void post_touch_port(int offset_x, int offset_y, int stream_width, int stream_height, int display_width,
                         int display_height, int desktop_width, int desktop_height) {
      const float scale = std::min(static_cast<float>(stream_width) / static_cast<float>(display_width),
                                   static_cast<float>(stream_height) / static_cast<float>(display_height));
      input::touch_port_t port {
        .offset_x = offset_x,
        .offset_y = offset_y,
        .width = stream_width,
        .height = stream_height,
        .env_width = desktop_width,
        .env_height = desktop_height,
        .client_offset_x = (static_cast<float>(stream_width) - scale * static_cast<float>(display_width)) * 0.5f,
        .client_offset_y = (static_cast<float>(stream_height) - scale * static_cast<float>(display_height)) * 0.5f,
        .scalar_inv = 1.0f / scale,
      };
      session_mail->get_or_create_event<input::touch_port_t>("touch_port")->set(port);
    }

    std::shared_ptr<vinput::RecordingBackend> backend;
    std::unique_ptr<platf::deinit_t> platform;
    std::shared_ptr<vinput::DeviceRecord> mouse;
    std::shared_ptr<vinput::DeviceRecord> pointer;
    std::shared_ptr<vinput::DeviceRecord> keyboard;
    safe::mail_t session_mail;
    std::shared_ptr<input::input_t> session;
  };

}  // namespace input_test
