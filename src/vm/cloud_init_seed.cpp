// The cloud-init seed medium: meta data and user data that hand a guest its
// trust token and the host's address, on an ISO labelled "cidata".
//
// The token stands in the clear in the medium and in its temporary files,
// so all of them are the owner's alone from their creation on.

#include "foundation/json_text.h"
#include "foundation/logging.h"
#include "vm/helper_commands.h"
#include "vm/vm_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace vm {

  namespace fs = std::filesystem;

  namespace {

    constexpr mode_t owner_only = 0600;

    std::string shell_quoted(const std::string &text) {
      std::string quoted = "'";
      for (char c : text) {
        if (c == '\'') {
          quoted += "'\\''";
        }
        else {
          quoted += c;
        }
      }
      return quoted + "'";
    }

    // A line break or other control character would end the YAML line it
    // stands on and could add commands to the guest's first boot.
    bool holds_control_character(const std::string &text) {
      return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      });
    }

    bool write_owner_only(const std::string &path, const std::string &text) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, owner_only);
      if (fd < 0) {
        return false;
      }
      bool ok = ::fchmod(fd, owner_only) == 0;
      for (std::size_t done = 0; ok && done < text.size();) {
        auto written = ::write(fd, text.data() + done, text.size() - done);
        ok = written > 0;
        done += ok ? static_cast<std::size_t>(written) : 0;
      }
      return (::close(fd) == 0) && ok;
    }

    // Graft points read "=" as the separator and "\" as its escape.
    std::string graft_source(const std::string &path) {
      std::string escaped;
      for (char c : path) {
        if (c == '=' || c == '\\') {
          escaped += '\\';
        }
        escaped += c;
      }
      return escaped;
    }

  }  // namespace

  std::string seed_meta_data() {
    return "instance-id: veltrane-vm\n"
           "local-hostname: veltrane-vm\n";
  }

  std::string seed_user_data(const std::string &trust_token, const std::string &host_address, std::int32_t host_port) {
    auto port = std::to_string(host_port);
    std::string data;
    data += "#cloud-config\n";
    data += "write_files:\n";
    data += "  - path: /etc/veltrane/trust_token\n";
    data += "    content: |\n";
    data += "      " + trust_token + "\n";
    data += "    permissions: '0600'\n";
    data += "  - path: /etc/veltrane/host.json\n";
    data += "    content: |\n";
    data += "      {\"host_ip\": " + json_text(nlohmann::json(host_address)) +
            ", \"host_port\": " + port + "}\n";
    data += "    permissions: '0644'\n";
    data += "runcmd:\n";
    data += "  - |\n";
    data += "    if command -v veltrane >/dev/null 2>&1; then\n";
    data += "      veltrane --register-with-host " + shell_quoted("/etc/veltrane/trust_token") + " " + shell_quoted(host_address) +
            " " + shell_quoted(port) + "\n";
    data += "    fi\n";
    return data;
  }

  bool build_cloud_init_seed(const std::string &seed_path, const std::string &trust_token, const std::string &host_address,
                             std::int32_t host_port) {
    if (holds_control_character(trust_token) || holds_control_character(host_address)) {
      BOOST_LOG(error_log) << "Failed to create bootstrap ISO: the trust token or the host address holds a control character";
      return false;
    }
    auto meta_path = seed_path + ".meta";
    auto user_path = seed_path + ".user";
    write_owner_only(meta_path, seed_meta_data());
    write_owner_only(user_path, seed_user_data(trust_token, host_address, host_port));

    // The tools keep the mode of a file they overwrite, so the medium is
    // never readable by others, not even while it is written.
    bool seed_existed = fs::status(seed_path).type() != fs::file_type::not_found;
    if (seed_existed) {
      ::chmod(seed_path.c_str(), owner_only);
    }
    else {
      write_owner_only(seed_path, {});
    }

    std::vector<std::string> arguments {
      "-output", seed_path, "-volid", "cidata", "-joliet", "-rock", "-graft-points",
      "meta-data=" + graft_source(meta_path), "user-data=" + graft_source(user_path)};
    auto run = run_helper_command({"genisoimage", arguments, true, true, {}});
    if (!run.started || run.output.find("not found") != std::string::npos) {
      arguments.insert(arguments.begin(), {"-as", "mkisofs"});
      run = run_helper_command({"xorriso", arguments, true, true, {}});
    }

    std::error_code ignored;
    fs::remove(meta_path, ignored);
    fs::remove(user_path, ignored);

    if (run.succeeded && fs::status(seed_path).type() != fs::file_type::not_found) {
      ::chmod(seed_path.c_str(), owner_only);
      BOOST_LOG(info_log) << "Bootstrap ISO created: " << seed_path;
      return true;
    }
    if (!seed_existed) {
      fs::remove(seed_path, ignored);
    }
    BOOST_LOG(error_log) << "Failed to create bootstrap ISO: " << without_final_newline(run.output);
    return false;
  }

}  // namespace vm
