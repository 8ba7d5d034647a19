#pragma once
// A private Xvfb for one test, with or without MIT-SHM.

#include "support/x_server_process.h"

namespace test_support {

  class xvfb_server: public x_server_process {
  public:
    explicit xvfb_server(bool with_shm, const std::string &screen = "1920x1080x24"): x_server_process(command(with_shm, screen)) {}

  private:
    static std::vector<std::string> command(bool with_shm, const std::string &screen) {
      std::vector<std::string> args {"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
      if (!with_shm) {
        args.insert(args.end(), {"-extension", "MIT-SHM"});
      }
      return args;
    }
  };

}  // namespace test_support
