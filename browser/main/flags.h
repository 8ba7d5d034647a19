#pragma once
// Command-line flags written -name=value or --name=value; a text flag may
// take its value from the next argument, a switch is set by its bare name
// or by =true / =false. Parsing stops at the first argument that is no flag.

#include <map>
#include <string>
#include <vector>

namespace quillmere {

  class flag_set {
  public:
    explicit flag_set(std::string program);

    void add_text(const std::string &name, const std::string &default_value, const std::string &help);
    void add_switch(const std::string &name, bool default_value, const std::string &help);

    enum class result { parsed, help_requested, failed };
    // On failure, message holds the error line.
    result parse(const std::vector<std::string> &arguments, std::string &message);

    // "Usage of PROGRAM:" and every flag by name with its kind, help and default.
    std::string usage() const;

    const std::string &text(const std::string &name) const;
    bool on(const std::string &name) const;
    // Arguments left after parsing stopped.
    const std::vector<std::string> &rest() const { return rest_; }

  private:
    struct flag {
      bool is_switch = false;
      std::string default_value;
      std::string value;
      std::string help;
    };
    std::string program_;
    std::map<std::string, flag> flags_;
    std::vector<std::string> rest_;
  };

}  // namespace quillmere
