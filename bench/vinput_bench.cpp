// What the virtual input devices cost on the host's threads: one DualSense
// input report (a pad sends 100 a second, plus one per change) and one pass of
// the keyboard's repeat thread. The kernel is stood in for by a socket that a
// thread drains (uhid) and by /dev/null (uinput), so the figures include the
// system call each record or event costs.

#include "dualsense_formats.h"
#include "keyboard_state.h"
#include "vinput/ps5_joypad.h"
#include "vinput/uhid_opener.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

  // Reads and drops every record a pad writes.
  class Drain {
  public:
    Drain() {
      uhid::set_opener([this]() -> int {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
          return -1;
        }
        peer_ = pair[1];
        reader_ = std::thread {[this] { drain(); }};
        return pair[0];
      });
    }
    ~Drain() {
      stop_ = true;
      if (reader_.joinable()) {
        reader_.join();
      }
      close(peer_);
      uhid::set_opener(nullptr);
    }

  private:
    void drain() {
      uhid_event record {};
      pollfd entry {peer_, POLLIN, 0};
      while (!stop_) {
        if (poll(&entry, 1, 50) > 0 && read(peer_, &record, sizeof record) <= 0) {
          return;
        }
      }
    }

    int peer_ = -1;
    std::atomic<bool> stop_ {false};
    std::thread reader_;
  };

  void dualsense_report(benchmark::State &state) {
    Drain drain;
    auto created = vinput::PS5Joypad::create({"bench pad", 0x054C, 0x0CE6, 0x8111, "02:00:00:00:00:01", "02:00:00:00:00:01"});
    if (created.index() == 1) {
      state.SkipWithError(std::get<1>(created).c_str());
      return;
    }
    auto pad = std::get<0>(std::move(created));
    int battery = 0;
    for (auto _ : state) {
      // A change sends its report at once: build, checksum, one write.
      pad.set_battery(2, battery = (battery + 10) % 110);
    }
    state.counters["reports/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
  BENCHMARK(dualsense_report)->UseRealTime();

  void dualsense_checksum(benchmark::State &state) {
    std::array<std::uint8_t, vinput::dualsense::input_report_size> report {0x31};
    for (auto _ : state) {
      report[8]++;
      vinput::dualsense::seal_report(vinput::dualsense::input_prefix, report);
      benchmark::DoNotOptimize(report);
    }
  }
  BENCHMARK(dualsense_checksum);

  // uinput's cost of an event: one write of an input_event.
  class NullDevice : public vinput::UinputDevice {
  public:
    NullDevice(): fd_ {open("/dev/null", O_WRONLY | O_CLOEXEC)} {}
    ~NullDevice() override { close(fd_); }
    int write_event(unsigned int type, unsigned int code, int value) override {
      input_event event {};
      event.type = static_cast<std::uint16_t>(type);
      event.code = static_cast<std::uint16_t>(code);
      event.value = value;
      return write(fd_, &event, sizeof event) == sizeof event ? 0 : -errno;
    }
    int fd() const override { return fd_; }
    const char *devnode() const override { return nullptr; }
    const char *syspath() const override { return nullptr; }
    int begin_ff_upload(uinput_ff_upload &) override { return -1; }
    int end_ff_upload(const uinput_ff_upload &) override { return -1; }
    int begin_ff_erase(uinput_ff_erase &) override { return -1; }
    int end_ff_erase(const uinput_ff_erase &) override { return -1; }

  private:
    int fd_;
  };

  void keyboard_repeat_pass(benchmark::State &state) {
    vinput::KeyboardState keyboard;
    keyboard.keyboard = std::make_shared<NullDevice>();
    // Held keys: shift plus letters, as a client holding a chord would.
    const std::uint16_t keys[] = {0x10, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    keyboard.held_keys.assign(keys, keys + state.range(0));
    for (auto _ : state) {
      vinput::repeat_pass(keyboard);
    }
    state.counters["keys"] = static_cast<double>(state.range(0));
  }
  BENCHMARK(keyboard_repeat_pass)->Arg(0)->Arg(1)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
