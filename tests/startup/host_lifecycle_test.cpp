// The host program from start to exit: listeners, main loop, signals, the
// host singleton, port checks and the forced exit.

#include "support/free_ports.h"
#include "support/host_process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

  using test_support::host_process;

  // Generous: the suite runs in parallel under the sanitizers.
  constexpr auto start_timeout = 60s;

  class HostLifecycle: public ::testing::Test {
  protected:
    std::unique_ptr<host_process> start(std::vector<std::string> extra = {}, std::map<std::string, std::string> environment = {},
                                        const fs::path &root = {}) {
      auto arguments = test_support::quiet_host_arguments();
      arguments.push_back("port=" + std::to_string(base_));
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      return std::make_unique<host_process>(root.empty() ? root_ : root,
                                            host_process::options {arguments, std::move(environment), -1});
    }

    static test_support::exit_status wait_exit(host_process &host, std::chrono::milliseconds timeout = start_timeout) {
      auto status = host.wait_for_exit(timeout);
      EXPECT_TRUE(status) << "the host did not end:\n" << host.output();
      return status.value_or(test_support::exit_status {});
    }

    std::string listener_line(const char *event, int port) const {
      return "Info: TCP " + std::string {event} + " [0.0.0.0]:" + std::to_string(port) + " ipv6_only=0 timestamp=";
    }

    test_support::temp_directory temp_;
    fs::path root_ = test_support::prepare_host_root(temp_);
    std::uint16_t base_ = test_support::free_base_port();
  };

  std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }

  // Holds a TCP port the way a listener does.
  class held_port {
  public:
    explicit held_port(std::uint16_t port) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 && ::listen(fd_, 1) == 0;
    }
    ~held_port() { ::close(fd_); }
    bool bound() const { return bound_; }

  private:
    int fd_ = -1;
    bool bound_ = false;
  };

  TEST_F(HostLifecycle, RunsUntilSigtermAndExitsZero) {
    auto host = start();
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    auto text = host->output();
    EXPECT_NE(text.find("Info: Veltrane version: 1.0.268+browser.17 commit: "), std::string::npos);
    EXPECT_NE(text.find("Info: config: 'port' = " + std::to_string(base_) + "\n"), std::string::npos);
    for (int port : {base_ - 5, base_ + 0, base_ + 1, base_ + 21}) {
      auto bound = text.find(listener_line("bound", port));
      auto listening = text.find(listener_line("listening", port));
      EXPECT_NE(bound, std::string::npos) << port;
      EXPECT_NE(listening, std::string::npos) << port;
      EXPECT_LT(bound, listening) << port;
      EXPECT_LT(listening, text.find("Info: Starting main loop")) << port;
    }

    host->send_signal(SIGTERM);
    auto status = wait_exit(*host);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    text = host->output();
    auto handler = text.find("Info: Terminate handler called\n");
    EXPECT_NE(handler, std::string::npos);
    EXPECT_NE(text.find("Info: Shutdown event detected, breaking main loop\n", handler), std::string::npos);

    // The log file got the same lines, in the host's line format.
    const std::regex log_line {R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: (Verbose|Debug|Info|Warning|Error|Fatal): .*)"};
    std::ifstream log {root_ / "config" / "veltrane" / "veltrane.log"};
    std::vector<std::string> logged;
    for (std::string line; std::getline(log, line);) {
      EXPECT_TRUE(std::regex_match(line, log_line)) << line;
      EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
      logged.push_back(line);
    }
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.front().find("Info: Veltrane version: "), std::string::npos);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                            [](auto &line) { return line.ends_with("Info: Terminate handler called"); }));
  }

  TEST_F(HostLifecycle, SigintStopsTheHostToo) {
    auto host = start();
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    host->send_signal(SIGINT);
    EXPECT_EQ(wait_exit(*host).code, 0);
    EXPECT_NE(host->output().find("Info: Interrupt handler called\n"), std::string::npos);
  }

  TEST_F(HostLifecycle, UnreadableApplicationsFileIsLoggedOnceTheListenersAreUp) {
    std::ofstream {root_ / "config" / "veltrane" / "apps.json"} << "{\"apps\": [";
    auto host = start();
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    auto text = host->output();
    auto listening = text.rfind(" TCP listening ");
    auto error = text.find("Error: apps.json could not be read: ", listening);
    EXPECT_NE(listening, std::string::npos);
    EXPECT_NE(error, std::string::npos) << text;
    EXPECT_LT(error, text.find("Info: Starting main loop")) << text;
    host->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*host).code, 0);
  }

  // A host started outside any desktop session has nothing to capture or to
  // probe the encoders on: it says so and serves its listeners all the same.
  TEST_F(HostLifecycle, WithoutADisplayItLogsTheCaptureFailureAndKeepsServing) {
    auto host = start({}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    auto text = host->output();
    EXPECT_NE(text.find("Error: Unable to initialize capture method"), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, "Error: Capture is unavailable: no DISPLAY or WAYLAND_DISPLAY is set"), 1) << text;
    EXPECT_NE(text.find("Error: Video failed to find working encoder"), std::string::npos) << text;
    for (int port : {base_ - 5, base_ + 0, base_ + 1, base_ + 21}) {
      EXPECT_NE(text.find(listener_line("listening", port)), std::string::npos) << port;
    }
    host->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*host).code, 0);
  }

  // A session named in the environment but not there: the one cause line
  // names the display the host could not reach.
  TEST_F(HostLifecycle, AnUnreachableSessionIsNamedAsTheCaptureFailure) {
    auto absent_x = ":" + std::to_string(4000 + base_ % 1000);
    ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X" + absent_x.substr(1)));
    auto runtime = root_ / "runtime";
    fs::create_directories(runtime);
    struct case_t {
      std::map<std::string, std::string> environment;
      std::string cause;
    };
    const case_t cases[] {
      {{{"DISPLAY", absent_x}, {"WAYLAND_DISPLAY", ""}}, "cannot open display \"" + absent_x + "\""},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "absent-0"}, {"XDG_RUNTIME_DIR", runtime.string()}},
       "no wlroots compositor on WAYLAND_DISPLAY \"absent-0\""},
    };
    for (const auto &c : cases) {
      auto host = start({}, c.environment);
      ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
      auto text = host->output();
      EXPECT_EQ(occurrences(text, "Error: Capture is unavailable: " + c.cause + "\n"), 1) << text;
      host->send_signal(SIGTERM);
      EXPECT_EQ(wait_exit(*host).code, 0);
    }
  }

  TEST_F(HostLifecycle, WithoutAnAvahiDaemonItSaysMdnsPublishingIsOffAndGoesOn) {
    auto host = start({}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root_ / "no-system-bus").string()}});
    const std::string off =
      "Warning: mDNS publishing is off: clients on the network will not discover this host, which goes on without it";
    ASSERT_TRUE(host->wait_for_output(off, start_timeout)) << host->output();
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    auto text = host->output();
    auto failed = text.find("Error: Failed to create client: Daemon not running\n");
    ASSERT_NE(failed, std::string::npos) << text;
    EXPECT_GT(text.find("Warning: mDNS publishing is off"), failed) << text;
    host->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*host).code, 0);
  }

  // Here the machine has neither node: each is named once, with the error
  // and the README section that tells how to grant access.
  TEST_F(HostLifecycle, MissingInputDeviceNodesAreNamedOnceWithTheirError) {
    for (const char *node : {"/dev/uinput", "/dev/uhid"}) {
      if (fs::exists(node)) {
        GTEST_SKIP() << node << " exists on this machine";
      }
    }
    auto host = start();
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    auto text = host->output();
    for (const std::string node : {"/dev/uinput", "/dev/uhid"}) {
      EXPECT_EQ(occurrences(text, "Warning: Cannot create virtual input devices through " + node +
                                    ": No such file or directory; see the section \"Input devices\" of README.md\n"),
                1)
        << text;
    }
    host->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*host).code, 0);
  }

  TEST_F(HostLifecycle, VmHostingStartsAndStopsItsMaintenance) {
    auto images = root_ / "vm-images";
    auto host = start({"vm_enabled=true", "vm_image_dir=" + images.string(), "vm_iso_dir=" + (images / "isos").string(),
                       "vm_libvirt_uri=test:///default", "vm_state_dir=" + (root_ / "vm-state").string()});
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    auto text = host->output();
    auto initializing = text.find("Info: Initializing VM subsystem\n");
    EXPECT_NE(initializing, std::string::npos);
    EXPECT_NE(text.find("Info: VM subsystem initialized with 1 domain(s)\n", initializing), std::string::npos);
    EXPECT_NE(text.find("Info: VM subsystem initialized\n", initializing), std::string::npos);
    EXPECT_TRUE(fs::is_directory(images / "isos"));
    host->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*host).code, 0);
  }

  TEST_F(HostLifecycle, SecondHostOnTheSameBasePortIsRefused) {
    auto first = start();
    ASSERT_TRUE(first->wait_for_output("Info: Starting main loop\n", start_timeout)) << first->output();

    test_support::temp_directory other_temp;
    auto second = start({}, {}, test_support::prepare_host_root(other_temp));
    auto status = wait_exit(*second);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 255);
    EXPECT_NE(second->output().find("Fatal: Cannot acquire host singleton for base port " + std::to_string(base_) +
                                    ": Address already in use\n"),
              std::string::npos)
      << second->output();

    first->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*first).code, 0);
  }

  // The refused host shares the running host's configuration directory: it
  // says why on its console and leaves the running host's log as it was.
  TEST_F(HostLifecycle, ARefusedSecondHostLeavesTheRunningHostsLogAlone) {
    auto first = start();
    ASSERT_TRUE(first->wait_for_output("Info: Starting main loop\n", start_timeout)) << first->output();
    auto log_file = root_ / "config" / "veltrane" / "veltrane.log";
    auto read_log = [&] {
      std::ifstream in {log_file};
      return std::string {std::istreambuf_iterator<char> {in}, {}};
    };
    auto before = read_log();
    ASSERT_NE(before.find("Info: Starting main loop\n"), std::string::npos) << before;

    auto second = start({"unknown_setting_of_the_second=1"});
    auto status = wait_exit(*second);
    EXPECT_EQ(status.code, 255);
    EXPECT_NE(second->output().find("Fatal: Cannot acquire host singleton for base port " + std::to_string(base_) +
                                    ": Address already in use\n"),
              std::string::npos)
      << second->output();
    auto after = read_log();
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.find("Cannot acquire host singleton"), std::string::npos) << after;
    EXPECT_EQ(after.find("unknown_setting_of_the_second"), std::string::npos) << after;

    first->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*first).code, 0);
  }

  TEST_F(HostLifecycle, UnknownSettingsAreWarnedAboutOnTheConsoleAndInTheLogFileOnce) {
    auto host = start({"no_such_setting=1", "another_unknown=2"});
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    std::ifstream in {root_ / "config" / "veltrane" / "veltrane.log"};
    std::string log {std::istreambuf_iterator<char> {in}, {}};
    for (const std::string name : {"no_such_setting", "another_unknown"}) {
      auto warning = "Warning: Unrecognized configurable option [" + name + "]\n";
      EXPECT_EQ(occurrences(log, "]: " + warning), 1) << log;
      EXPECT_EQ(occurrences(host->output(), warning), 1) << host->output();
    }
    host->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*host).code, 0);
  }

  // Values the readers refuse keep the default, and the host says so with
  // the value, where it was written and what counts instead.
  TEST_F(HostLifecycle, UnreadableValuesAreNamedWithTheirLineOnTheConsoleAndInTheLogFile) {
    std::ofstream {root_ / "config" / "veltrane" / "veltrane.conf"} << "# written by hand\n"
                                                                       "min_threads = abc\n"
                                                                       "hevc_mode = 7 # the newest mode\n"
                                                                       "gamepad = ds4\n"
                                                                       "keybindings = [0x10,\n"
                                                                       "  x]\n"
                                                                       "qp = 30\n"
                                                                       "mouse = maybe\n";
    auto host = start({"fec_percentage=0"});
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    std::ifstream in {root_ / "config" / "veltrane" / "veltrane.log"};
    std::string log {std::istreambuf_iterator<char> {in}, {}};
    const std::string warnings[] {
      "Warning: config: [min_threads] = [abc] on line [2] is not a number; [2] counts\n",
      "Warning: config: [hevc_mode] = [7] on line [3] is outside [0, 3]; [0] counts\n",
      "Warning: config: [gamepad] = [ds4] on line [4] is not one of [auto, xone, ds5, switch]; [auto] counts\n",
      // The line break inside the list cannot start a line of its own.
      "Warning: config: [keybindings] = [[0x10,\\x0a  x]] on line [5] is not a list of numbers; "
      "[16, 160, 17, 162, 18, 164] counts\n",
      "Warning: config: [fec_percentage] = [0] on the command line is outside [1, 255]; [20] counts\n",
    };
    for (const auto &warning : warnings) {
      EXPECT_EQ(occurrences(host->output(), warning), 1) << warning << host->output();
      EXPECT_EQ(occurrences(log, "]: " + warning), 1) << warning << log;
    }
    // Values the readers take (a flag reads anything) are not warned about.
    EXPECT_EQ(occurrences(host->output(), "Warning: config: ["), std::size(warnings)) << host->output();
    host->send_signal(SIGTERM);
    EXPECT_EQ(wait_exit(*host).code, 0);
  }

  TEST_F(HostLifecycle, RefusesABasePortTheReaderCouldNotTake) {
    for (const std::string &port : {std::string {"70000"}, std::string {"48000x"}, std::to_string(base_ + 65536)}) {
      auto host = start({"port=" + port});
      auto status = wait_exit(*host);
      EXPECT_EQ(status.code, 255) << port;
      EXPECT_NE(host->output().find("Fatal: Invalid base port configuration; refusing a default or truncated port\n"),
                std::string::npos)
        << port << "\n"
        << host->output();
    }
  }

  TEST_F(HostLifecycle, HeldRtspPortStopsTheStartAtOnce) {
    held_port rtsp {static_cast<std::uint16_t>(base_ + 21)};
    ASSERT_TRUE(rtsp.bound());
    auto host = start();
    auto status = wait_exit(*host);
    EXPECT_EQ(status.code, 1);
    auto text = host->output();
    EXPECT_NE(text.find("Fatal: Couldn't bind RTSP server to port [" + std::to_string(base_ + 21) + "], "),
              std::string::npos)
      << text;
    EXPECT_EQ(text.find("Starting main loop"), std::string::npos);
  }

  TEST_F(HostLifecycle, HeldWebUiPortStopsTheHost) {
    held_port web_ui {static_cast<std::uint16_t>(base_ + 1)};
    ASSERT_TRUE(web_ui.bound());
    auto host = start();
    auto status = wait_exit(*host);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    auto text = host->output();
    EXPECT_NE(text.find("Fatal: Couldn't start Configuration HTTPS server on port [" + std::to_string(base_ + 1) + "]: "),
              std::string::npos)
      << text;
    EXPECT_EQ(text.find("Starting main loop"), std::string::npos);
  }

  TEST_F(HostLifecycle, HungShutdownEndsBySigtrapTenSecondsAfterSigterm) {
#ifndef VELTRANE_TEST_HOOKS
    GTEST_SKIP() << "built without the test hooks";
#endif
    auto host = start({}, {{"VELTRANE_TEST_BLOCK_SHUTDOWN_MS", "60000"}});
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    auto signalled = std::chrono::steady_clock::now();
    host->send_signal(SIGTERM);
    auto status = wait_exit(*host, 40s);
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 10s);
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGTRAP);
    EXPECT_NE(host->output().find("Fatal: 10 seconds passed, yet Veltrane's still running: Forcing shutdown\n"),
              std::string::npos)
      << host->output();
  }

  TEST_F(HostLifecycle, CrashWritesItsLinesAndDiesOfTheSignal) {
    auto host = start();
    ASSERT_TRUE(host->wait_for_output("Info: Starting main loop\n", start_timeout)) << host->output();
    host->send_signal(SIGSEGV);
    auto status = wait_exit(*host);
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGSEGV);
    const std::regex crash_lines {
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: Error: SIGSEGV caught — veltrane crashed \(signal 11\)\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: Error: This may be caused by GPU on vfio-pci \(passthrough mode\)\n)"};
    EXPECT_TRUE(std::regex_search(host->output(), crash_lines)) << host->output();
    std::ifstream log {root_ / "config" / "veltrane" / "veltrane.log"};
    std::ostringstream logged;
    logged << log.rdbuf();
    EXPECT_TRUE(std::regex_search(logged.str(), crash_lines)) << logged.str();
  }

}  // namespace
