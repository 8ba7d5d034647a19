#pragma once
// The real virsh behind a script of the test's own, made the manager's
// virsh: it notes each run's arguments, one line per run, and can hold one
// "dominfo" run (the start of every domain probe) until the test lets it
// go. A held probe is the moment the manager runs with no lock held, when
// the test changes the guest registry behind its back.

#include "foundation/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

  class virsh_wrapper {
  public:
    explicit virsh_wrapper(std::filesystem::path directory): directory_(std::move(directory)) {
      const auto script = directory_ / "virsh";
      const auto dir = directory_.string();
      std::ofstream {script} << "#!/bin/sh\n"
                             << "echo \"$*\" >> " << dir << "/virsh_calls\n"
                             << "case \" $* \" in *\" dominfo \"*)\n"
                             << "  if mv " << dir << "/hold " << dir << "/holding 2>/dev/null; then\n"
                             << "    : > " << dir << "/held\n"
                             << "    while [ ! -e " << dir << "/release ]; do sleep 0.01; done\n"
                             << "  fi;;\n"
                             << "esac\n"
                             << "exec /usr/bin/virsh \"$@\"\n";
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
      config::vm.vm_virsh_path = script.string();
    }

    std::vector<std::string> runs() const {
      std::ifstream in {directory_ / "virsh_calls"};
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
      return lines;
    }

    std::string text() const {
      std::ifstream in {directory_ / "virsh_calls"};
      return {std::istreambuf_iterator<char> {in}, {}};
    }

    std::size_t runs_of(const std::string &command) const {
      std::size_t count = 0;
      for (const auto &line : runs()) {
        count += (" " + line + " ").find(" " + command + " ") != std::string::npos;
      }
      return count;
    }

    // Runs `operation` on a thread of its own and `change` while the
    // operation's first probe is held; the operation's result.
    template <class Operation, class Change>
    auto change_during_probe(Operation operation, Change change) {
      for (const char *mark : {"holding", "held", "release"}) {
        std::filesystem::remove(directory_ / mark);
      }
      std::ofstream {directory_ / "hold"};
      auto running = std::async(std::launch::async, std::move(operation));
      if (held()) {
        change();
      }
      else {
        ADD_FAILURE() << "no probe ran";
      }
      std::ofstream {directory_ / "release"};
      return running.get();
    }

  private:
    bool held() const {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {30};
      while (!std::filesystem::exists(directory_ / "held")) {
        if (std::chrono::steady_clock::now() > deadline) {
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {2});
      }
      return true;
    }

    std::filesystem::path directory_;
  };

}  // namespace test_support
