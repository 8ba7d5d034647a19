// Arbitrary client input packets through the session queue and the task-pool
// worker into the virtual device library's recording backend. Each input is
// a run of packets, each a length byte and that many bytes.

#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "input/input.h"
#include "input/touch_port.h"

#include <vinput/recording_backend.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

  struct harness {
    harness() {
      // Repeats and Home presses would only pile up delayed tasks.
      config::input.key_repeat_delay = std::chrono::milliseconds {0};
      devices = std::make_shared<vinput::RecordingBackend>();
      vinput::set_uinput_backend(devices);
      process_mail_hub = safe::make_mail_hub();
      process_task_pool.start_workers(1);
      platform = input::open_platform_input();
      mail = safe::make_mail_hub();
      session = input::alloc(mail);
      // A second display of a wider desktop, letterboxed.
      mail->get_or_create_event<input::touch_port_t>("touch_port")->set(input::touch_port_t {
        .offset_x = 1920,
        .width = 1280,
        .height = 720,
        .env_width = 3200,
        .env_height = 1080,
        .client_offset_x = 0,
        .client_offset_y = 0,
        .scalar_inv = 1.0f,
      });
    }

    // Drops what the devices recorded so memory stays flat over many runs;
    // pads made and released leave their records behind, so the backend is
    // renewed from time to time (devices keep the backend they came from).
    void forget_recordings() {
      for (const auto &device : devices->devices()) {
        device->take_events();
      }
      if (++runs % 512 == 0) {
        devices = std::make_shared<vinput::RecordingBackend>();
        vinput::set_uinput_backend(devices);
      }
    }

    std::shared_ptr<vinput::RecordingBackend> devices;
    std::unique_ptr<platf::deinit_t> platform;
    safe::mail_t mail;
    std::shared_ptr<input::input_t> session;
    unsigned runs = 0;
  };

  harness &the_harness() {
    static auto *instance = new harness;
    return *instance;
  }

  constexpr std::uint8_t text_magic = 0x17;
  // Typing pauses 5 ms per character: long texts would only slow the search.
  constexpr std::size_t longest_text_packet = 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto &h = the_harness();
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = data[at++];
    const std::size_t taken = std::min(length, size - at);
    std::vector<std::uint8_t> packet(data + at, data + at + taken);
    at += taken;
    if (packet.size() > longest_text_packet && packet[4] == text_magic) {
      packet.resize(longest_text_packet);
    }
    input::enqueue_packet(h.session, std::move(packet));
  }
  if (size > 0 && data[0] == 0xFF) {
    input::reset(h.session);
  }
  process_task_pool.push([] {}).get();
  h.forget_recordings();
  return 0;
}
