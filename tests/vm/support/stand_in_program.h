#pragma once
// A shell script in `bin` that stands in for an outside program, with `bin`
// put first on PATH (for this test process and the children it starts).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

  inline void stand_in_program(const std::filesystem::path &bin, const std::string &program, const std::string &body) {
    std::filesystem::create_directories(bin);
    std::ofstream {bin / program} << "#!/bin/sh\n" << body;
    std::filesystem::permissions(bin / program, std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }

}  // namespace test_support
