/*
 * Starts a program under a controlled environment and follows it through its process id and one
 * output file. The constructor forks and executes, and the child writes both output streams to a
 * file under the test's root. Waiting for output rereads that file, while waiting for exit polls
 * the process and stores the result in status_. That stored status decides whether the pid may
 * still be signalled or reaped, so signalling, waiting and destruction all look at it first.
 */
#include "host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace fs = std::filesystem;

namespace test_support {

  namespace {
    // Later steps win: the inherited variables come first, then the fixed test values, then the
    // caller's changes, which can therefore override even HOME. The map keeps one entry per name.
    std::vector<std::string> child_environment(const fs::path &root, const std::map<std::string, std::string> &changes) {
      std::map<std::string, std::string> variables;
      for (char **entry = environ; *entry; ++entry) {
        std::string text {*entry};
        // Splits at the first equals sign only, so "A=b=c" becomes A with the value "b=c".
        auto equals = text.find('=');
        if (equals != std::string::npos) {
          variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
      }
      variables["CONFIGURATION_DIRECTORY"] = (root / "config").string();
      variables["HOME"] = (root / "home").string();
      variables.erase("XDG_CONFIG_HOME");
      variables.erase("QUILLMERE_SUPERVISOR_FD");
      // mDNS publication goes through the system bus: a test host never
      // reaches one (and announces itself on no network).
      variables["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (root / "no-system-bus").string();
      for (auto &[name, value] : changes) {
        // An empty value means removal, so a caller cannot pass on a variable that is set but
        // empty.
        if (value.empty()) {
          variables.erase(name);
        }
        else {
          variables[name] = value;
        }
      }
      std::vector<std::string> out;
      for (auto &[name, value] : variables) {
        out.push_back(name + "=" + value);
      }
      return out;
    }
  }  // namespace

  fs::path host_process::binary() {
    return fs::path {VELTRANE_BINARY_DIR} / "src" / "veltrane";
  }

  host_process::host_process(const fs::path &root, options how): output_path_(root / "host-output.txt") {
    auto environment = child_environment(root, how.environment);
    std::vector<std::string> arguments {binary().string()};
    arguments.insert(arguments.end(), how.arguments.begin(), how.arguments.end());

    // The pointers refer into the strings of arguments and environment, which must stay unchanged
    // until execve. Building both arrays before the fork leaves the child nothing to allocate.
    std::vector<char *> argv, envp;
    for (auto &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Truncation drops the output of an earlier run in the same root. The close-on-exec flag
    // applies to this descriptor, not to the copies dup2 makes as 1 and 2.
    int out = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
      throw std::runtime_error("cannot create " + output_path_.string());
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      // Clears close-on-exec in the child only; the parent's descriptor keeps its flag.
      if (how.inherited_fd >= 0) {
        ::fcntl(how.inherited_fd, F_SETFD, 0);
      }
      // A test that dies takes its host with it; a host ended by SIGTRAP
      // leaves no core file behind.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      rlimit no_core {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    // Throwing here means the destructor does not run, so it cannot call kill with pid -1, which
    // would signal every process the user may signal.
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
  }

  host_process::~host_process() {
    // Once the exit has been collected the pid may belong to another process, so it must not be
    // signalled again.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int ignored;
      ::waitpid(pid_, &ignored, 0);
    }
  }

  void host_process::send_signal(int signal) {
    if (!status_) {
      ::kill(pid_, signal);
    }
  }

  // Checks at least once even with a zero timeout. After the exit is collected, later calls return
  // the stored status at once.
  std::optional<exit_status> host_process::wait_for_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int raw = 0;
      auto done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        exit_status status;
        status.exited = WIFEXITED(raw);
        // An exit with 3 gives code 3 and signal 0; death by SIGKILL gives code -1 and signal 9.
        status.code = status.exited ? WEXITSTATUS(raw) : -1;
        status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return status_;
  }

  bool host_process::wait_for_output(const std::string &text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks only at the file, so a host that has already ended without printing the text still
    // costs the full timeout.
    while (output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return true;
  }

  std::string host_process::output() const {
    std::ifstream in {output_path_};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path prepare_host_root(const temp_directory &directory) {
    auto root = directory.path();
    fs::create_directories(root / "config" / "veltrane");
    fs::create_directories(root / "home");
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // host can start.
    std::ofstream {root / "config" / "veltrane" / "apps.json"} << R"({"env":{},"apps":[]})";
    return root;
  }

  std::vector<std::string> quiet_host_arguments() {
    return {"system_tray=false", "vm_enabled=false", "auth_method=pin"};
  }

}  // namespace test_support
