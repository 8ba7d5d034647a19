#pragma once
// Runs the host's logging into a private file for the life of the object and
// gives back the records written, each as its level label and message.

#include "foundation/logging.h"
#include "support/temp_directory.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

  struct log_record {
    std::string level;  // "Verbose", "Debug", "Info", "Warning", "Error" or "Fatal"
    std::string message;

    friend bool operator==(const log_record &, const log_record &) = default;
    friend std::ostream &operator<<(std::ostream &out, const log_record &r) {
      return out << r.level << ": " << r.message;
    }
  };

  class log_capture {
  public:
    explicit log_capture(int min_level = 0):
        path_(directory_ / "host.log"),
        guard_(logging::configure_logging(min_level, path_.string())) {}

    // Every record so far; a message spans lines until the next record starts.
    std::vector<log_record> records() const {
      logging::flush_sink();
      std::ifstream in(path_);
      static const std::regex start {R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: (Verbose|Debug|Info|Warning|Error|Fatal): (.*)$)"};
      std::vector<log_record> all;
      for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_match(line, match, start)) {
          all.push_back({match[1].str(), match[2].str()});
        }
        else if (!all.empty()) {
          all.back().message += "\n" + line;
        }
      }
      return all;
    }

    // The records since the last call.
    std::vector<log_record> take() {
      auto all = records();
      std::vector<log_record> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
      seen_ = all.size();
      return fresh;
    }

  private:
    temp_directory directory_ {"display-log"};
    std::filesystem::path path_;
    std::unique_ptr<logging::deinit_t> guard_;
    std::size_t seen_ {0};
  };

}  // namespace test_support
