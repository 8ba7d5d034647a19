#pragma once
// Real daemons for the host-services tests: background processes ended by
// their own pid, and network namespaces joined by veth pairs, so that
// multicast never reaches the machine's own interfaces.

#include "support/eventually.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace test_network {

  // A shell command's exit status (-1 when it could not run).
  inline int run(const std::string &command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  inline std::string output_of(const std::string &command) {
    std::string text;
    if (auto pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
      }
      ::pclose(pipe);
    }
    return text;
  }

  inline bool have_program(const std::string &name) {
    return run("command -v " + name) == 0;
  }

  using test_support::eventually;

  // One program started with extra environment entries, its output in a
  // log file; ended (SIGTERM, then collected) with the object.
  class background_process {
  public:
    background_process(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
                       const std::string &log_file) {
      // An extra entry replaces the inherited one of the same name.
      std::vector<std::string> env_text = extra_env;
      for (char **entry = environ; *entry; ++entry) {
        std::string text {*entry};
        auto name = text.substr(0, text.find('=') + 1);
        if (std::none_of(extra_env.begin(), extra_env.end(), [&](const std::string &e) { return e.starts_with(name); })) {
          env_text.push_back(std::move(text));
        }
      }
      std::vector<char *> args;
      for (const auto &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
      }
      args.push_back(nullptr);
      std::vector<char *> envp;
      for (const auto &entry : env_text) {
        envp.push_back(const_cast<char *>(entry.c_str()));
      }
      envp.push_back(nullptr);

      pid_ = ::fork();
      if (pid_ == 0) {
        int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
      }
    }
    background_process(const background_process &) = delete;
    background_process &operator=(const background_process &) = delete;

    ~background_process() {
      if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
      }
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
  };

  // Namespaces and veth pairs made by the test, deleted with the object.
  class namespaces {
  public:
    explicit namespaces(std::string prefix): prefix_(std::move(prefix) + std::to_string(::getpid())) {}
    ~namespaces() {
      leave();
      for (const auto &name : made_) {
        run("ip netns del " + name);
      }
    }

    // Empty on success, else why the machine cannot run these tests.
    std::string unavailable_reason() {
      if (::geteuid() != 0) {
        return "needs root to create network namespaces";
      }
      if (!have_program("ip")) {
        return "needs iproute2";
      }
      if (!add("probe")) {
        return "cannot create network namespaces here";
      }
      return {};
    }

    std::string name(const std::string &suffix) const { return prefix_ + suffix; }

    bool add(const std::string &suffix) {
      auto ns = name(suffix);
      if (run("ip netns add " + ns) != 0) {
        return false;
      }
      made_.push_back(ns);
      return run("ip -n " + ns + " link set lo up") == 0;
    }

    // A veth pair from namespace a (device a_dev, address a_addr) to b.
    bool link(const std::string &a, const std::string &a_dev, const std::string &a_addr, const std::string &b,
              const std::string &b_dev, const std::string &b_addr) {
      auto dev_a = name(a_dev), dev_b = name(b_dev);
      return run("ip link add " + dev_a + " netns " + name(a) + " type veth peer name " + dev_b + " netns " + name(b)) == 0 &&
             run("ip -n " + name(a) + " addr add " + a_addr + " dev " + dev_a) == 0 &&
             run("ip -n " + name(b) + " addr add " + b_addr + " dev " + dev_b) == 0 &&
             run("ip -n " + name(a) + " link set " + dev_a + " up") == 0 &&
             run("ip -n " + name(b) + " link set " + dev_b + " up") == 0;
    }

    // Moves the calling thread (and threads it starts later) into the namespace.
    bool enter(const std::string &suffix) {
      if (original_ < 0) {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      }
      int fd = ::open(("/run/netns/" + name(suffix)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return false;
      }
      bool entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      return entered;
    }

    void leave() {
      if (original_ >= 0) {
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
        original_ = -1;
      }
    }

  private:
    std::string prefix_;
    std::vector<std::string> made_;
    int original_ = -1;
  };

}  // namespace test_network
