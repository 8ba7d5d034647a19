#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace platf {

  namespace {
    void unescape_quotes(std::string &word) {
      std::string out;
      out.reserve(word.size());
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '\\' && i + 1 < word.size() && word[i + 1] == '"') {
          continue;
        }
        out += word[i];
      }
      word = std::move(out);
    }
  }  // namespace

  std::vector<std::string> split_command_line(std::string_view command_line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;

    auto finish_word = [&]() {
      if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
        word = word.substr(1, word.size() - 2);
      }
      unescape_quotes(word);
      words.push_back(std::move(word));
      word.clear();
      in_word = false;
    };

    for (char c : command_line) {
      if (c == ' ' && !quoted) {
        if (in_word) {
          finish_word();
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
      }
      word += c;
      in_word = true;
    }
    if (in_word) {
      finish_word();
    }
    return words;
  }

  std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    const char *path = std::getenv("PATH");
    if (!path) {
      return std::nullopt;
    }

    std::string_view rest {path};
    while (true) {
      auto colon = rest.find(':');
      auto dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate {dir};
        candidate += '/';
        candidate += name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
          return std::filesystem::path {candidate};
        }
      }
      if (colon == std::string_view::npos) {
        return std::nullopt;
      }
      rest.remove_prefix(colon + 1);
    }
  }

}  // namespace platf
