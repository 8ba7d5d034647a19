#include "voice/sink_input_mover.h"

#include "voice/command_runner.h"
#include "voice/companion_state.h"
#include "voice/mic_route.h"

#include "foundation/logging.h"

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace sonobus {

  namespace {

    constexpr int mover_cycles = 120;

    void sleep_quarter_second() {
      timespec left {0, 250'000'000};
      while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }

    // Index to name; the first name of a repeated index stays.
    std::map<std::int32_t, std::string> list_sinks() {
      std::map<std::int32_t, std::string> sinks;
      const auto listing = run_command_output("pactl", {"list", "short", "sinks"});
      if (!listing) {
        return sinks;
      }
      std::istringstream lines {*listing};
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream words {line};
        std::int32_t index = 0;
        std::string name;
        if (words >> index >> name) {
          sinks.emplace(index, std::move(name));
        }
      }
      return sinks;
    }

    struct sink_input {
      std::int32_t index;
      std::int32_t sink;
    };

    std::vector<sink_input> list_sink_inputs() {
      std::vector<sink_input> inputs;
      const auto listing = run_command_output("pactl", {"list", "short", "sink-inputs"});
      if (!listing) {
        return inputs;
      }
      std::istringstream lines {*listing};
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream words {line};
        sink_input input {};
        if (words >> input.index >> input.sink) {
          inputs.push_back(input);
        }
      }
      return inputs;
    }

    void run_mover(const std::string &target, std::uint64_t generation) {
      bool target_was_default = false;
      bool moves_failed = false;
      for (int cycle = 0; cycle < mover_cycles; ++cycle) {
        if (move_generation.load() != generation) {
          return;
        }
        const auto default_sink = run_command_output("pactl", {"get-default-sink"});
        if (default_sink && *default_sink != target) {
          // Streams are moved only once the streamed sink is the default.
          sleep_quarter_second();
          continue;
        }
        target_was_default = target_was_default || default_sink.has_value();
        const auto pass = move_sink_inputs(target, generation);
        if (pass.ok && pass.inputs_listed && pass.candidates > 0) {
          if (pass.moved > 0) {
            return;
          }
          moves_failed = true;
        }
        sleep_quarter_second();
      }
      if (target_was_default && moves_failed) {
        BOOST_LOG(warning_log) << "Sonobus: timed out waiting to move sink inputs to '" << target << "'.";
      }
    }

    // The movers still running. They end by themselves; the host's exit
    // cancels them and waits, so none outlives what it logs and runs with.
    class mover_threads {
    public:
      ~mover_threads() {
        ++move_generation;
        std::lock_guard lock {mutex_};
        for (auto &mover : movers_) {
          mover.thread.join();
        }
      }

      void start(const std::string &target, std::uint64_t generation) {
        std::lock_guard lock {mutex_};
        std::erase_if(movers_, [](mover &ended) {
          if (!ended.done->load()) {
            return false;
          }
          ended.thread.join();
          return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread {[target, generation, done] {
          run_mover(target, generation);
          done->store(true);
        }};
        movers_.push_back({std::move(done), std::move(thread)});
      }

    private:
      struct mover {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
      };
      std::mutex mutex_;
      std::vector<mover> movers_;
    };

    mover_threads &movers() {
      static mover_threads running;
      return running;
    }

  }  // namespace

  MoveResult move_sink_inputs(const std::string &target, std::uint64_t generation) {
    MoveResult result;
    const auto sinks = list_sinks();
    if (sinks.empty()) {
      BOOST_LOG(warning_log) << "Sonobus: unable to list sinks; skipping sink-input move.";
      return result;
    }
    bool target_listed = false;
    for (const auto &[index, name] : sinks) {
      target_listed = target_listed || name == target;
    }
    if (!target_listed) {
      BOOST_LOG(warning_log) << "Sonobus: target sink '" << target << "' not found; skipping sink-input move.";
      return result;
    }

    result.ok = true;
    const auto inputs = list_sink_inputs();
    if (inputs.empty()) {
      BOOST_LOG(debug_log) << "Sonobus: no sink inputs yet; waiting for audio streams to start.";
      return result;
    }
    result.inputs_listed = true;
    for (const auto &input : inputs) {
      if (move_generation.load() != generation) {
        break;
      }
      if (const auto sink = sinks.find(input.sink); sink != sinks.end()) {
        const auto &name = sink->second;
        if (name == target || name == audio::companion_sink_name || name == audio::mic_sink_name) {
          continue;
        }
      }
      ++result.candidates;
      if (run_command_status("pactl", {"move-sink-input", std::to_string(input.index), target})) {
        ++result.moved;
      }
    }
    if (result.moved > 0) {
      BOOST_LOG(info_log) << "Sonobus: moved " << result.moved << " sink input(s) to '" << target << "'.";
    }
    return result;
  }

  void schedule_move_sink_inputs(const std::string &target) {
    if (target.empty()) {
      return;
    }
    const auto generation = ++move_generation;
    try {
      movers().start(target, generation);
    }
    catch (const std::system_error &e) {
      BOOST_LOG(warning_log) << "Sonobus: unable to start the sink-input mover: " << e.what();
    }
  }

}  // namespace sonobus
