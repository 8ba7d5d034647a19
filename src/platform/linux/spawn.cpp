#include "platform/process.h"

#include "foundation/pipe_signal.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platf {

  namespace bp = boost::process;

  namespace {
    // A descriptor the host owns only for the length of one launch.
    class scoped_fd {
    public:
      scoped_fd() = default;
      explicit scoped_fd(int fd): fd_(fd) {}
      scoped_fd(const scoped_fd &) = delete;
      scoped_fd &operator=(const scoped_fd &) = delete;
      ~scoped_fd() { reset(); }
      void reset(int fd = -1) {
        if (fd_ >= 0) {
          ::close(fd_);
        }
        fd_ = fd;
      }
      int get() const { return fd_; }

    private:
      int fd_ = -1;
    };

    std::error_code last_error() {
      return {errno, std::system_category()};
    }

    // The child's copy of a stream, moved above the standard descriptors so
    // that connecting one stream can never overwrite the source of another.
    int stream_source(int given, int null_flags) {
      if (given < 0) {
        return ::open("/dev/null", null_flags | O_CLOEXEC, 0660);
      }
      return ::fcntl(given, F_DUPFD_CLOEXEC, 3);
    }

    [[noreturn]] void child_fail(int report_fd) {
      int error = errno;
      while (::write(report_fd, &error, sizeof(error)) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    }

    // Closes every descriptor from 3 up except `keep`. Async-signal-safe.
    int close_inherited(int keep, int max_fd) {
      auto close_span = [max_fd](unsigned first, unsigned last) {
        if (first > last) {
          return 0;
        }
        if (::close_range(first, last, 0) == 0) {
          return 0;
        }
        if (errno != ENOSYS) {
          return -1;
        }
        // Kernels before 5.9: close the span one by one, bounded by the
        // descriptor limit read before the fork.
        for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) {
          ::close(static_cast<int>(fd));
        }
        return 0;
      };
      if (close_span(3, static_cast<unsigned>(keep) - 1) < 0) {
        return -1;
      }
      return close_span(static_cast<unsigned>(keep) + 1, UINT_MAX);
    }
  }  // namespace

  bp::child spawn_program(const std::filesystem::path &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &environment, const std::filesystem::path &working_dir,
                          const child_streams_t &streams, std::error_code &ec, bp::group *group) {
    ec.clear();

    // Everything the child touches is prepared here: after fork only
    // async-signal-safe calls may run.
    std::string program_text = program.string();
    std::vector<char *> argv;
    argv.push_back(program_text.data());
    std::vector<std::string> arg_copies = args;
    for (auto &arg : arg_copies) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_copies = environment;
    std::vector<char *> envp;
    for (auto &entry : env_copies) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    std::string dir_text = working_dir.string();

    scoped_fd in {stream_source(streams.input, O_RDONLY)};
    scoped_fd out {stream_source(streams.output, O_WRONLY | O_CREAT)};
    scoped_fd err {stream_source(streams.error, O_WRONLY | O_CREAT)};
    if (in.get() < 0 || out.get() < 0 || err.get() < 0) {
      ec = last_error();
      return {};
    }

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) < 0) {
      ec = last_error();
      return {};
    }
    scoped_fd report_read {pipe_fds[0]};
    scoped_fd report_write {pipe_fds[1]};
    if (report_write.get() < 3) {
      int moved = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        ec = last_error();
        return {};
      }
      report_write.reset(moved);
    }

    long open_max = ::sysconf(_SC_OPEN_MAX);
    int max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 1024;
    pid_t group_id = group ? group->native_handle() : -1;
    bool join_group = group != nullptr;

    pid_t pid = ::fork();
    if (pid < 0) {
      ec = last_error();
      return {};
    }

    if (pid == 0) {
      restore_child_signals();
      int report = report_write.get();
      if (join_group && ::setpgid(0, group_id == -1 ? 0 : group_id) < 0) {
        child_fail(report);
      }
      if (!dir_text.empty()) {
        // An unusable directory leaves the child where the host is.
        [[maybe_unused]] int ignored = ::chdir(dir_text.c_str());
      }
      if (::dup2(in.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) {
        child_fail(report);
      }
      if (close_inherited(report, max_fd) < 0) {
        child_fail(report);
      }
      ::execve(argv[0], argv.data(), envp.data());
      child_fail(report);
    }

    report_write.reset();
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &child_error, sizeof(child_error))) < 0 && errno == EINTR) {
    }
    if (n > 0) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ec = {child_error, std::system_category()};
      return {};
    }

    if (group && group_id == -1) {
      *group = bp::group(bp::group::group_handle(pid));
    }
    return bp::child(bp::detail::api::child_handle(pid));
  }

  bp::child spawn_command(const std::string &command_line, const std::filesystem::path &working_dir,
                          const bp::environment &environment, std::FILE *file, std::error_code &ec, bp::group *group,
                          [[maybe_unused]] bool elevated, [[maybe_unused]] bool interactive) {
    auto words = split_command_line(command_line);
    if (words.empty()) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return {};
    }

    std::filesystem::path program;
    if (words.front().find('/') != std::string::npos) {
      program = words.front();
    }
    else if (auto found = find_on_path(words.front())) {
      program = *found;
    }
    else {
      // Not on PATH: never fall back to a file of that name in whatever
      // directory the child would start in.
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return {};
    }

    std::vector<std::string> env;
    for (const auto &entry : environment) {
      env.push_back(entry.get_name() + '=' + entry.to_string());
    }

    child_streams_t streams;
    if (file) {
      streams.output = streams.error = ::fileno(file);
    }
    words.erase(words.begin());
    return spawn_program(program, words, env, working_dir, streams, ec, group);
  }

}  // namespace platf
