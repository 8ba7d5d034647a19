#pragma once
// Sends the host's log records, from level 0 up, to a private file the test can read.

#include "foundation/logging.h"

#include <memory>
#include <string>

namespace test_support {

  class captured_log {
  public:
    captured_log();
    ~captured_log();

    // Everything logged so far.
    std::string text() const;
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    int count(const std::string &needle) const;

  private:
    std::string path_;
    std::unique_ptr<logging::deinit_t> guard_;
  };

}  // namespace test_support
