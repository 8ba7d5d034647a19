#include "command.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace test_support {

  command_result run_command(const std::string &command, const std::string &input) {
    char input_path[] = "/tmp/httpkit-input-XXXXXX";
    int fd = ::mkstemp(input_path);
    if (fd < 0) {
      throw std::runtime_error("mkstemp failed");
    }
    ::close(fd);
    {
      std::ofstream out(input_path, std::ios::binary);
      out << input;
    }
    // Outside clients get a hard limit so a broken server cannot hang the suite.
    auto full = "timeout 30 " + command + " < " + input_path + " 2>&1";
    FILE *pipe = ::popen(full.c_str(), "r");
    if (!pipe) {
      std::filesystem::remove(input_path);
      throw std::runtime_error("popen failed");
    }
    command_result result {0, {}};
    std::array<char, 4096> chunk;
    std::size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
      result.output.append(chunk.data(), got);
    }
    int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::filesystem::remove(input_path);
    return result;
  }

}  // namespace test_support
