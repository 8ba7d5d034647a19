#include "services/app_commands.h"
#include "services/app_runner.h"

#include "foundation/logging.h"
#include "platform/process.h"

#include <boost/program_options/parsers.hpp>

#include <iomanip>
#include <sstream>

std::string default_working_directory(const std::string &command_line) {
  std::vector<std::string> words;
  try {
    words = boost::program_options::split_unix(command_line, " \t", "'\"", "\\");
  }
  catch (const std::exception &e) {
    // A line the splitter rejects (a stray backslash) is treated like one
    // without words: it must not abort a stop running during shutdown.
    BOOST_LOG(error_log) << "Unable to parse command: " << command_line << " (" << e.what() << ')';
    return {};
  }
  std::erase_if(words, [](const std::string &word) { return word.empty(); });
  if (words.empty()) {
    BOOST_LOG(error_log) << "Unable to parse command: " << command_line;
    return {};
  }

  const auto &target = words.front();
  BOOST_LOG(debug_log) << "Parsed target [" << target << "] from command [" << command_line << ']';
  if (target.find("://") != std::string::npos) {
    return {};
  }

  std::filesystem::path program {target};
  if (!program.is_absolute()) {
    auto found = platf::find_on_path(target);
    if (!found) {
      BOOST_LOG(error_log) << "Unable to find executable [" << target << "]. Is it in your PATH?";
      return {};
    }
    program = *found;
  }
  BOOST_LOG(debug_log) << "Resolved target [" << target << "] to path [" << program.string() << ']';
  return program.parent_path().string();
}

namespace proc::detail {

  std::string command_directory(const std::string &working_dir, const std::string &command_line) {
    return working_dir.empty() ? default_working_directory(command_line) : working_dir;
  }

  std::string quoted_path(const std::string &path) {
    std::ostringstream out;
    out << std::quoted(path, '"', '&');
    return out.str();
  }

}  // namespace proc::detail
