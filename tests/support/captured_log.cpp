#include "support/captured_log.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace test_support {

  captured_log::captured_log():
      path_("/tmp/veltrane-test-log-" + std::to_string(::getpid()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log"),
      guard_(logging::configure_logging(0, path_)) {}

  captured_log::~captured_log() {
    guard_.reset();
    std::remove(path_.c_str());
  }

  std::string captured_log::text() const {
    logging::flush_sink();
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  int captured_log::count(const std::string &needle) const {
    auto all = text();
    int n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

}  // namespace test_support
