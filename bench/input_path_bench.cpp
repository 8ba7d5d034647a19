// Client input from input::enqueue_packet to the first device write on the
// task-pool worker, for a key, a relative move and a pad state, and how many
// device moves a burst of 1,000 relative moves becomes. The devices record on
// the virtual device library's recording backend, behind a layer that counts
// the writes and wakes the waiting benchmark.

#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "input/input.h"

#include <vinput/recording_backend.h>

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <libevdev/libevdev.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace {

  using namespace std::chrono_literals;

  std::atomic<std::uint64_t> device_writes {0};
  std::atomic<std::uint64_t> relative_moves {0};

  class counted_device: public vinput::UinputDevice {
  public:
    explicit counted_device(std::unique_ptr<vinput::UinputDevice> device): device_(std::move(device)) {}
    int write_event(unsigned int type, unsigned int code, int value) override {
      const int result = device_->write_event(type, code, value);
      if (type == EV_REL && code == REL_X) {
        relative_moves.fetch_add(1, std::memory_order_relaxed);
      }
      if (type != EV_SYN) {
        device_writes.fetch_add(1, std::memory_order_release);
      }
      return result;
    }
    int fd() const override { return device_->fd(); }
    const char *devnode() const override { return device_->devnode(); }
    const char *syspath() const override { return device_->syspath(); }
    int begin_ff_upload(uinput_ff_upload &upload) override { return device_->begin_ff_upload(upload); }
    int end_ff_upload(const uinput_ff_upload &upload) override { return device_->end_ff_upload(upload); }
    int begin_ff_erase(uinput_ff_erase &erase) override { return device_->begin_ff_erase(erase); }
    int end_ff_erase(const uinput_ff_erase &erase) override { return device_->end_ff_erase(erase); }

  private:
    std::unique_ptr<vinput::UinputDevice> device_;
  };

  class counted_backend: public vinput::UinputBackend {
  public:
    int create(const libevdev *description, std::unique_ptr<vinput::UinputDevice> &device) override {
      std::unique_ptr<vinput::UinputDevice> recorded;
      const int result = recording_.create(description, recorded);
      if (result == 0) {
        device = std::make_unique<counted_device>(std::move(recorded));
      }
      return result;
    }
    vinput::RecordingBackend &recording() { return recording_; }

  private:
    vinput::RecordingBackend recording_;
  };

  struct session_fixture {
    session_fixture() {
      // The host's default level: the packet dumps are not even formatted.
      boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= 2);
      config::input.key_repeat_delay = 0ms;
      backend = std::make_shared<counted_backend>();
      vinput::set_uinput_backend(backend);
      process_mail_hub = safe::make_mail_hub();
      process_task_pool.start_workers(1);
      platform = input::open_platform_input();
      mail = safe::make_mail_hub();
      session = input::alloc(mail);
      process_task_pool.pushDelayed([] {}, 200ms).future.get();  // past the start's nudge
    }

    // Drops what the devices recorded, so long runs keep their memory flat.
    void forget() {
      for (const auto &device : backend->recording().devices()) {
        device->take_events();
      }
    }

    std::shared_ptr<counted_backend> backend;
    std::unique_ptr<platf::deinit_t> platform;
    safe::mail_t mail;
    std::shared_ptr<input::input_t> session;
  };

  session_fixture &fixture() {
    static auto *instance = new session_fixture;
    return *instance;
  }

  std::vector<std::uint8_t> packet(std::uint32_t magic, std::vector<std::uint8_t> record) {
    const auto size = static_cast<std::uint32_t>(record.size() + 4);
    std::vector<std::uint8_t> bytes {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                     static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                                     static_cast<std::uint8_t>(magic), static_cast<std::uint8_t>(magic >> 8),
                                     static_cast<std::uint8_t>(magic >> 16), static_cast<std::uint8_t>(magic >> 24)};
    bytes.insert(bytes.end(), record.begin(), record.end());
    return bytes;
  }

  std::vector<std::uint8_t> key(std::uint32_t magic) {
    return packet(magic, {0, 0x41, 0, 0, 0, 0});
  }

  std::vector<std::uint8_t> relative_move(std::int16_t dx) {
    return packet(7, {static_cast<std::uint8_t>(dx >> 8), static_cast<std::uint8_t>(dx), 0, 1});
  }

  std::vector<std::uint8_t> pad_state(std::uint16_t buttons, std::int16_t left_x) {
    std::vector<std::uint8_t> record(26, 0);
    record[4] = 1;  // controller 0 connected
    record[8] = static_cast<std::uint8_t>(buttons);
    record[9] = static_cast<std::uint8_t>(buttons >> 8);
    record[12] = static_cast<std::uint8_t>(left_x);
    record[13] = static_cast<std::uint8_t>(left_x >> 8);
    return packet(12, record);
  }

  // Enqueue to the first device write of each packet's handler.
  template <class NextPacket>
  void time_to_first_write(benchmark::State &state, NextPacket next_packet) {
    auto &f = fixture();
    for (auto _ : state) {
      auto bytes = next_packet();
      const auto before = device_writes.load(std::memory_order_acquire);
      const auto start = std::chrono::steady_clock::now();
      input::enqueue_packet(f.session, std::move(bytes));
      while (device_writes.load(std::memory_order_acquire) == before) {
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      process_task_pool.push([] {}).get();  // the rest of the handler's writes
      f.forget();
    }
  }

  void BM_KeyPacket(benchmark::State &state) {
    bool down = false;
    time_to_first_write(state, [&down] { return key((down = !down) ? 3 : 4); });
  }
  BENCHMARK(BM_KeyPacket)->UseManualTime()->Unit(benchmark::kMicrosecond);

  void BM_RelativeMovePacket(benchmark::State &state) {
    time_to_first_write(state, [] { return relative_move(1); });
  }
  BENCHMARK(BM_RelativeMovePacket)->UseManualTime()->Unit(benchmark::kMicrosecond);

  void BM_PadStatePacket(benchmark::State &state) {
    input::enqueue_packet(fixture().session, pad_state(0, 0));  // binds the pad first
    process_task_pool.push([] {}).get();
    // A stick that moves every time: the pad writes only what changed.
    std::int16_t x = 0;
    time_to_first_write(state, [&x] { return pad_state(0x1000, ++x); });
  }
  BENCHMARK(BM_PadStatePacket)->UseManualTime()->Unit(benchmark::kMicrosecond);

  // 1,000 moves enqueued by one thread as fast as it can, or behind a worker
  // held busy meanwhile: how many device moves the merging makes of them.
  void burst(benchmark::State &state, bool worker_busy) {
    auto &f = fixture();
    const auto move = relative_move(1);
    std::uint64_t bursts = 0;
    std::uint64_t moves = 0;
    for (auto _ : state) {
      std::promise<void> open;
      if (worker_busy) {
        process_task_pool.push([opened = open.get_future().share()] { opened.wait(); });
      }
      const auto before = relative_moves.load();
      for (int i = 0; i < 1000; ++i) {
        input::enqueue_packet(f.session, move);
      }
      open.set_value();
      process_task_pool.push([] {}).get();
      moves += relative_moves.load() - before;
      ++bursts;
      f.forget();
    }
    state.counters["device_moves_per_burst"] = static_cast<double>(moves) / static_cast<double>(bursts);
  }

  void BM_RelativeMoveBurst(benchmark::State &state) {
    burst(state, false);
  }
  BENCHMARK(BM_RelativeMoveBurst)->Unit(benchmark::kMicrosecond);

  void BM_RelativeMoveBurstBehindABusyWorker(benchmark::State &state) {
    burst(state, true);
  }
  BENCHMARK(BM_RelativeMoveBurstBehindABusyWorker)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
