#pragma once
// The process-wide application runner: the application list with the
// environment for launched commands, and the one application that runs for
// the clients. Every operation below is serialised on one runner lock;
// launch and stop hold it while their preparation and undo commands run.

#include "foundation/deinit.h"
#include "services/app_entry.h"

#include <boost/process/child.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/group.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace proc {

  struct file_closer {
    void operator()(std::FILE *file) const { std::fclose(file); }
  };
  using file_t = std::unique_ptr<std::FILE, file_closer>;

  // What a launch exports to the application's environment, taken from the
  // stream's launch record.
  struct launch_parameters {
    int width = 0;
    int height = 0;
    int fps = 0;
    bool hdr_enabled = false;
    int gcmap = 0;
    bool host_audio = false;
    bool sops_enabled = false;
    int surround_info = 0;  // low 16 bits: channel count
    std::string surround_params;
  };

  // Handles it still owns when it is destroyed are ended: the output file is
  // closed, the process group and the main process are killed. Replacing a
  // handle never signals anything.
  struct app_runner {
    int app_id = 0;  // 0 after a load, -1 after a stop
    boost::process::environment env;
    std::vector<app_entry> apps;
    app_entry app;  // the entry launched last
    std::chrono::steady_clock::time_point launch_time;
    bool treated_as_detached = false;
    boost::process::child process;
    boost::process::group process_group;
    file_t output_file;
    std::size_t prep_done = 0;  // completed entries of app.prep_cmds

    // 0 launched, 404 unknown id, -1 a command failed (already stopped again),
    // with `failure` saying which command and why.
    int launch(int id, const launch_parameters &launch, std::string &failure);
    // app_id while the application runs, else 0; stops the runner when it
    // finds the main process ended.
    int running();
    void stop();

    // One of the application's commands, with the runner's environment and
    // output file; the main command alone goes into the process group.
    boost::process::child spawn(const std::string &command, const std::string &directory, bool elevated,
                                std::error_code &ec, boost::process::group *group = nullptr);

    // True while a launch has left something to stop or undo.
    bool holds_application() const;
    // Takes over what a runner that is being replaced still runs, so that
    // stopping it later still terminates it and runs its undo commands.
    void adopt_application(app_runner &&previous);

    // The name of the application launched last by the process-wide runner.
    static std::string launched_app_name();
  };

  // The process-wide list, as a snapshot that a reload cannot pull away.
  std::vector<app_entry> app_entries();

  std::string app_image_path(int app_id);

  // Stops the running application when destroyed.
  class deinit_t: public platf::deinit_t {
  public:
    ~deinit_t() override;
  };

  std::unique_ptr<platf::deinit_t> make_app_exit_guard();

}  // namespace proc

// The operations below act on the process-wide runner.

// Reads the applications file into a new runner; nothing (after an error log,
// whose text `problem` also gets) on any failure.
std::optional<proc::app_runner> load_apps_file(const std::string &path, std::string *problem = nullptr);

// A successful load replaces the process-wide runner; a failed one keeps it
// and says why in `problem`. An application that runs at that moment stays
// tracked by the new runner.
bool reload_apps(const std::string &path, std::string *problem = nullptr);

// With `failure`, a failed launch (-1) says there which command failed and why.
int launch_app(int app_id, const proc::launch_parameters &launch, std::string *failure = nullptr);

// For the stream's launch record (any record with the launch fields).
template <class LaunchRecord>
int launch_app(int app_id, const std::shared_ptr<LaunchRecord> &launch, std::string *failure = nullptr) {
  return launch_app(app_id, proc::launch_parameters {
                              launch->width,
                              launch->height,
                              launch->fps,
                              static_cast<bool>(launch->hdr_enabled),
                              launch->gcmap,
                              static_cast<bool>(launch->host_audio),
                              static_cast<bool>(launch->sops_enabled),
                              launch->surround_info,
                              launch->surround_params,
                            },
                    failure);
}

int app_is_running();

void stop_app();

// SIGTERM to the group, up to `grace` one-second waits, then SIGKILL; a lone
// main process is killed only when its group was not signalled.
void terminate_app_processes(boost::process::child &process, boost::process::group &group, std::chrono::seconds grace);

// The directory holding a command's program, empty for a URL or a program
// that cannot be found (logged), and for a line that cannot be split.
std::string default_working_directory(const std::string &command_line);
