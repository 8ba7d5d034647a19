// Stopping the application: its process group first, then the undo commands
// of the preparation commands that had completed, last one first.

#include "services/app_commands.h"
#include "services/app_runner.h"
#include "services/neighbour_calls.h"
#include "services/system_tray.h"

#include "foundation/logging.h"
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

  // Resumes after a signal so the group really gets its full second.
  void sleep_one_second() {
    struct timespec rest {1, 0};
    while (::nanosleep(&rest, &rest) < 0 && errno == EINTR) {
    }
  }

  void kill_lone_process(boost::process::child &process) {
    if (!process.valid()) {
      return;
    }
    std::error_code ec;
    if (process.running(ec)) {
      if (::kill(process.id(), SIGKILL) < 0) {
        BOOST_LOG(warning_log) << "Failed to terminate process (" << std::strerror(errno) << ").";
      }
      process.wait(ec);
    }
    process.detach();
  }

}  // namespace

void terminate_app_processes(boost::process::child &process, boost::process::group &group, std::chrono::seconds grace) {
  pid_t group_id = group.native_handle();
  if (group_id == -1) {
    kill_lone_process(process);
    return;
  }
  if (group_id == 0 || group_id == ::getpgrp()) {
    BOOST_LOG(warning_log) << "Skipping termination of unsafe process group handle for app shutdown.";
    kill_lone_process(process);
    return;
  }
  if (!platf::process_group_alive(group_id)) {
    kill_lone_process(process);
    return;
  }

  auto remaining = grace.count();
  if (remaining <= 0) {
    BOOST_LOG(info_log) << "No graceful exit timeout was specified for this app. Forcefully terminating the app's processes.";
  }
  else if (!platf::terminate_process_group(group_id)) {
    BOOST_LOG(info_log) << "App did not respond to a graceful termination request. Forcefully terminating the app's processes.";
  }
  else {
    BOOST_LOG(info_log) << "Successfully requested the app to exit. Waiting up to " << remaining << " seconds for it to close.";
    while (true) {
      if (!platf::process_group_alive(group_id)) {
        BOOST_LOG(info_log) << "All app processes have successfully exited.";
        break;
      }
      if (remaining == 0) {
        BOOST_LOG(warning_log) << "App did not fully exit within the timeout. Terminating the app's remaining processes.";
        break;
      }
      sleep_one_second();
      --remaining;
    }
  }

  ::kill(-group_id, SIGKILL);
  group.detach();
  group = boost::process::group {};
  process.detach();
}

namespace proc {

  void app_runner::stop() {
    treated_as_detached = false;
    terminate_app_processes(process, process_group, app.exit_timeout);
    process = boost::process::child {};
    process_group = boost::process::group {};

    for (; prep_done > 0; --prep_done) {
      const auto &prep = app.prep_cmds[prep_done - 1];
      if (prep.undo_cmd.empty()) {
        continue;
      }
      auto directory = detail::command_directory(app.working_dir, prep.undo_cmd);
      BOOST_LOG(info_log) << "Executing Undo Cmd: [" << prep.undo_cmd << ']';
      std::error_code ec;
      auto child = spawn(prep.undo_cmd, directory, prep.elevated, ec);
      if (ec) {
        BOOST_LOG(warning_log) << "System: " << ec.message();
        continue;
      }
      child.wait();
      if (auto code = child.exit_code(); code != 0) {
        BOOST_LOG(warning_log) << "Return code [" << code << ']';
      }
    }

    output_file.reset();

    if (!app.name.empty() && app_id > 0) {
      notify_app_stopped(app.name);
      neighbours::revert_display_configuration();
    }
    app_id = -1;
  }

}  // namespace proc
