// Launching an application and watching whether it still runs.

#include "services/app_commands.h"
#include "services/app_runner.h"
#include "services/neighbour_calls.h"

#include "foundation/logging.h"
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <system_error>

namespace proc {

  namespace {

    // The application's output file, appended to. A terminal named there
    // (a spare virtual console, say) never becomes the host's own.
    std::FILE *open_output_file(const std::string &path) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd < 0) {
        return nullptr;
      }
      std::FILE *file = ::fdopen(fd, "a");
      if (!file) {
        ::close(fd);
      }
      return file;
    }

    // The stream's parameters as the application sees them. These names are
    // also what a runner carries over when it adopts a running application.
    const std::array launch_variable_names {
      "VELTRANE_APP_ID",
      "VELTRANE_APP_NAME",
      "VELTRANE_CLIENT_WIDTH",
      "VELTRANE_CLIENT_HEIGHT",
      "VELTRANE_CLIENT_FPS",
      "VELTRANE_CLIENT_HDR",
      "VELTRANE_CLIENT_GCMAP",
      "VELTRANE_CLIENT_HOST_AUDIO",
      "VELTRANE_CLIENT_ENABLE_SOPS",
      "VELTRANE_CLIENT_AUDIO_CONFIGURATION",
      "VELTRANE_CLIENT_AUDIO_SURROUND_PARAMS",
    };

    const char *audio_configuration(int channels) {
      switch (channels) {
        case 2:
          return "2.0";
        case 6:
          return "5.1";
        case 8:
          return "7.1";
        default:
          return nullptr;
      }
    }

    const char *flag_text(bool value) {
      return value ? "true" : "false";
    }

    void set_launch_variables(boost::process::environment &env, int id, const std::string &name,
                              const launch_parameters &launch) {
      env["VELTRANE_APP_ID"] = std::to_string(id);
      env["VELTRANE_APP_NAME"] = name;
      env["VELTRANE_CLIENT_WIDTH"] = std::to_string(launch.width);
      env["VELTRANE_CLIENT_HEIGHT"] = std::to_string(launch.height);
      env["VELTRANE_CLIENT_FPS"] = std::to_string(launch.fps);
      env["VELTRANE_CLIENT_HDR"] = flag_text(launch.hdr_enabled);
      env["VELTRANE_CLIENT_GCMAP"] = std::to_string(launch.gcmap);
      env["VELTRANE_CLIENT_HOST_AUDIO"] = flag_text(launch.host_audio);
      env["VELTRANE_CLIENT_ENABLE_SOPS"] = flag_text(launch.sops_enabled);
      // Any other channel count keeps what an earlier launch left.
      if (auto configuration = audio_configuration(launch.surround_info & 0xFFFF)) {
        env["VELTRANE_CLIENT_AUDIO_CONFIGURATION"] = configuration;
      }
      env["VELTRANE_CLIENT_AUDIO_SURROUND_PARAMS"] = launch.surround_params;
    }

    // Waits until the command has ended; a failed wait is raised as "wait error".
    int wait_for_exit_code(boost::process::child &child) {
      child.wait();
      return child.exit_code();
    }

  }  // namespace

  boost::process::child app_runner::spawn(const std::string &command, const std::string &directory, bool elevated,
                                          std::error_code &ec, boost::process::group *group) {
    return platf::spawn_command(command, directory, env, output_file.get(), ec, group, elevated, true);
  }

  int app_runner::launch(int id, const launch_parameters &launch, std::string &failure) {
    stop();

    auto id_text = std::to_string(id);
    auto found = std::find_if(apps.begin(), apps.end(), [&](const app_entry &entry) { return entry.id == id_text; });
    if (found == apps.end()) {
      BOOST_LOG(error_log) << "Couldn't find app with ID [" << id << ']';
      return 404;
    }

    app_id = id;
    app = *found;
    prep_done = 0;
    set_launch_variables(env, id, app.name, launch);

    if (!app.output.empty() && app.output != "null") {
      output_file.reset(open_output_file(app.output));
    }

    // The reason goes to whoever asked for the launch; the log keeps its own line.
    auto fail = [this, &failure](std::string reason) {
      failure = std::move(reason);
      stop();
      return -1;
    };

    for (const auto &prep : app.prep_cmds) {
      if (prep.do_cmd.empty()) {
        ++prep_done;
        continue;
      }
      auto directory = detail::command_directory(app.working_dir, prep.do_cmd);
      BOOST_LOG(info_log) << "Executing Do Cmd: [" << prep.do_cmd << ']';
      std::error_code ec;
      auto child = spawn(prep.do_cmd, directory, prep.elevated, ec);
      if (ec) {
        BOOST_LOG(error_log) << "Couldn't run [" << prep.do_cmd << "]: System: " << ec.message();
        // An entry without main command may go on without a command it may not run.
        if (!app.cmd.empty() || ec != std::errc::permission_denied) {
          return fail("preparation command [" + prep.do_cmd + "] could not run: " + ec.message());
        }
        ++prep_done;
        continue;
      }
      if (auto code = wait_for_exit_code(child); code != 0) {
        BOOST_LOG(error_log) << '[' << prep.do_cmd << "] failed with code [" << code << ']';
        return fail("preparation command [" + prep.do_cmd + "] failed with code [" + std::to_string(code) + ']');
      }
      ++prep_done;
    }

    for (const auto &command : app.detached) {
      auto directory = detail::command_directory(app.working_dir, command);
      BOOST_LOG(info_log) << "Spawning [" << command << "] in [" << detail::quoted_path(directory) << ']';
      std::error_code ec;
      auto child = spawn(command, directory, app.elevated, ec);
      if (ec) {
        BOOST_LOG(warning_log) << "Couldn't spawn [" << command << "]: System: " << ec.message();
        continue;
      }
      child.detach();
    }

    if (app.cmd.empty()) {
      BOOST_LOG(info_log) << "Executing [Desktop]";
      treated_as_detached = true;
    }
    else {
      auto directory = detail::command_directory(app.working_dir, app.cmd);
      BOOST_LOG(info_log) << "Executing: [" << app.cmd << "] in [" << detail::quoted_path(directory) << ']';
      std::error_code ec;
      process = spawn(app.cmd, directory, app.elevated, ec, &process_group);
      if (ec) {
        BOOST_LOG(warning_log) << "Couldn't run [" << app.cmd << "]: System: " << ec.message();
        return fail("command [" + app.cmd + "] could not run: " + ec.message());
      }
    }

    launch_time = std::chrono::steady_clock::now();
    return 0;
  }

  int app_runner::running() {
    auto result = [this]() {
      if (treated_as_detached) {
        return app_id;
      }
      // Collects one ended member, so a main process taken here has lost its
      // status and counts below as ended with status 0.
      if (app.wait_all && process_group.valid() && platf::process_group_alive(process_group.native_handle())) {
        return app_id;
      }
      if (process.valid()) {
        std::error_code ec;
        bool alive = process.running(ec);
        if (ec) {
          throw std::system_error(ec, "running error");
        }
        if (alive) {
          return app_id;
        }
      }

      if (app.auto_detach && process.native_exit_code() == 0 &&
          std::chrono::steady_clock::now() - launch_time < std::chrono::seconds {5}) {
        BOOST_LOG(info_log) << "App exited gracefully within 5 seconds of launch. Treating the app as a detached command.";
        BOOST_LOG(info_log) << "Adjust this behavior in the Applications tab or apps.json if this is not what you want.";
        treated_as_detached = true;
        return app_id;
      }
      if (process.valid()) {
        BOOST_LOG(info_log) << "App exited with code [" << process.native_exit_code() << ']';
        stop();
      }
      return 0;
    }();

    neighbours::reap_untracked_children();
    return result;
  }

  bool app_runner::holds_application() const {
    return treated_as_detached || process.valid() || process_group.valid() || prep_done > 0 || output_file;
  }

  void app_runner::adopt_application(app_runner &&previous) {
    app_id = previous.app_id;
    app = std::move(previous.app);
    launch_time = previous.launch_time;
    treated_as_detached = previous.treated_as_detached;
    process = std::move(previous.process);
    process_group = std::move(previous.process_group);
    output_file = std::move(previous.output_file);
    prep_done = previous.prep_done;

    // The undo commands run with the variables their launch set.
    for (const char *name : launch_variable_names) {
      if (auto found = previous.env.find(name); found != previous.env.end()) {
        env[name] = found->to_string();
      }
    }
  }

}  // namespace proc
