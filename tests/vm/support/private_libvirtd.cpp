/*
 * Runs one libvirtd process per object in a fresh directory under /tmp and gives out the URI that
 * reaches it. The constructor makes the directory tree and calls start(), which returns only once
 * the daemon's socket takes a connection. stop() ends and reaps the process and clears its socket
 * directory, so a restart is one after the other. They share pid_, which is above zero while a
 * child is owned and -1 otherwise; that makes a second stop() do nothing.
 */
#include "private_libvirtd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char **environ;

namespace test_support {

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;

  namespace {

    // The account the daemon runs as when the tests run as root.
    constexpr uid_t nobody = 65534;

    // The list points into the strings themselves, so `texts` must outlive it and stay unchanged.
    // The closing null is what ends an argv or envp array.
    std::vector<char *> pointers(std::vector<std::string> &texts) {
      std::vector<char *> list;
      for (auto &text : texts) {
        list.push_back(text.data());
      }
      list.push_back(nullptr);
      return list;
    }

    // Readiness is a connect that succeeds, not a socket file that exists: the file can be there
    // while nobody listens on it yet.
    bool accepts_connections(const fs::path &socket_path) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
      bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
      ::close(fd);
      return connected;
    }

  }  // namespace

  private_libvirtd::private_libvirtd() {
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable string.
    std::string pattern = "/tmp/veltrane-libvirtd-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      throw std::runtime_error("mkdtemp failed");
    }
    directory_ = pattern;
    for (const char *sub : {"run", "empty", "cfg", "cache"}) {
      fs::create_directory(directory_ / sub);
    }
    ::chmod((directory_ / "run").c_str(), 0700);
    // As root the tree belongs to root, and mkdtemp makes it 0700. The daemon runs as `nobody`
    // then and could not even enter it without the change of owner.
    if (::geteuid() == 0) {
      for (const auto &path : {directory_, directory_ / "run", directory_ / "empty", directory_ / "cfg", directory_ / "cache"}) {
        if (::chown(path.c_str(), nobody, nobody) != 0) {
          throw std::runtime_error("chown failed for " + path.string());
        }
      }
    }
    start();
  }

  private_libvirtd::~private_libvirtd() {
    stop();
    // With an error code the removal reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  std::string private_libvirtd::uri() const {
    // An unprivileged daemon puts its socket below XDG_RUNTIME_DIR, which start() sets to `run`;
    // the two paths must stay in step.
    return "test+unix:///default?socket=" + (directory_ / "run/libvirt/libvirt-sock").string();
  }

  std::string private_libvirtd::log() const {
    std::ifstream in {directory_ / "daemon.log"};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void private_libvirtd::restart() {
    stop();
    start();
  }

  void private_libvirtd::start() {
    auto d = directory_.string();
    // The daemon ends with the test thread that started it, also when the
    // test dies before its destructor runs.
    std::vector<std::string> arguments {"/usr/bin/setpriv", "--pdeathsig", "SIGTERM"};
    // setpriv and env each exec the next program in place, so pid_ ends up being the daemon's own
    // and signals reach it directly.
    if (::geteuid() == 0) {
      arguments.insert(arguments.end(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    for (const auto &word : std::vector<std::string> {"/usr/bin/env", "HOME=" + d, "XDG_RUNTIME_DIR=" + d + "/run",
                                                      "XDG_CONFIG_HOME=" + d + "/cfg", "XDG_CACHE_HOME=" + d + "/cache",
                                                      "LIBVIRT_DRIVER_DIR=" + d + "/empty", "/usr/sbin/libvirtd"}) {
      arguments.push_back(word);
    }
    // The child performs these in the order added: descriptor 1 must be the log before 2 is copied
    // from it. Closing from 3 up keeps the test's own descriptors out of the daemon.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (directory_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto argv = pointers(arguments);
    // The daemon must not see the test's sanitizer settings or its libvirt URI.
    std::vector<std::string> environment {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto envp = pointers(environment);
    // posix_spawn returns its error number. The pointers in argv and envp lead into `arguments`
    // and `environment`, both still alive here.
    int failure = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start libvirtd");
    }
    auto socket_path = directory_ / "run/libvirt/libvirt-sock";
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      if (accepts_connections(socket_path)) {
        return;
      }
      // A daemon that dies early is noticed at once instead of after the full minute. It is reaped
      // here, so pid_ is reset lest stop() signal a reused pid.
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("libvirtd ended at start:\n" + log());
      }
    }
    stop();
    throw std::runtime_error("libvirtd did not open its socket:\n" + log());
  }

  void private_libvirtd::stop() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
    // Still positive means that SIGTERM had no effect within 30 seconds. SIGKILL cannot be caught,
    // so the wait may block.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    // A fresh daemon must not find the old one's socket and pid file.
    std::error_code ignored;
    fs::remove_all(directory_ / "run" / "libvirt", ignored);
  }

}  // namespace test_support
