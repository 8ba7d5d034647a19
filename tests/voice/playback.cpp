#include "playback.h"

#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace voice_test {

  namespace {
    std::string captured(const std::string &command) {
      std::string output;
      std::FILE *pipe = ::popen(command.c_str(), "r");
      if (!pipe) {
        return output;
      }
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
      }
      ::pclose(pipe);
      return output;
    }
  }  // namespace

  playback::playback(const std::string &sink, const std::string &file, int channels) {
    const std::string device = "--device=" + sink;
    const std::string channel_count = "--channels=" + std::to_string(channels);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("pacat", "pacat", "--raw", "--format=float32le", "--rate=48000", channel_count.c_str(), device.c_str(),
               "--latency-msec=20", file.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
  }

  playback::~playback() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::vector<std::string> sinks_of_streams() {
    std::map<std::string, std::string> sink_names;
    std::istringstream sinks {captured("pactl list short sinks")};
    std::string line;
    while (std::getline(sinks, line)) {
      std::istringstream fields {line};
      std::string index;
      std::string name;
      if (fields >> index >> name) {
        sink_names[index] = name;
      }
    }
    std::vector<std::string> result;
    std::istringstream inputs {captured("pactl list short sink-inputs")};
    while (std::getline(inputs, line)) {
      std::istringstream fields {line};
      std::string index;
      std::string sink;
      if (fields >> index >> sink) {
        result.push_back(sink_names.count(sink) ? sink_names[sink] : "#" + sink);
      }
    }
    return result;
  }

}  // namespace voice_test
