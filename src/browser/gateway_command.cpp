#include "browser/gateway_command.h"

#include <unistd.h>

namespace browser {

  bool automatic_https(const config::browser_settings &browser) {
    return browser.browser_tls_mode == "automatic";
  }

  std::optional<std::string> hosting_refusal(const config::browser_settings &browser, const std::string &auth_method) {
    if (auth_method == "pin") {
      return "Browser hosting requires a Users streaming account and auth_method=both or password";
    }
    if (automatic_https(browser)) {
      if (!browser.browser_https_agree_tos) {
        return "Review and accept the Let's Encrypt Subscriber Agreement in Browser streaming settings to enable automatic HTTPS";
      }
      return std::nullopt;
    }
    // Any other mode text, letter case included, counts as neither mode.
    if (browser.browser_tls_mode == "manual" && browser.browser_origin.starts_with("https://") &&
        !browser.browser_tls_cert.empty() && !browser.browser_tls_key.empty()) {
      return std::nullopt;
    }
    return "Manual HTTPS requires the browser origin, certificate and private-key paths";
  }

  std::filesystem::path gateway_program(const config::browser_settings &browser) {
    if (!browser.browser_executable.empty()) {
      return browser.browser_executable;
    }
    return std::filesystem::path {VELTRANE_SHARE_DIR} / "browser" / "quillmere-browser";
  }

  std::vector<std::string> gateway_arguments(const config::browser_settings &browser, std::uint16_t bridge_port,
                                             const std::string &instance_id, const std::string &config_file) {
    std::vector<std::string> args {
      "--bridge=127.0.0.1:" + std::to_string(bridge_port),
      "--instance=" + instance_id,
      "--listen=:" + std::to_string(browser.browser_port),
    };
    if (automatic_https(browser)) {
      const auto state_dir = std::filesystem::absolute(config_file).parent_path() / "browser-https";
      args.insert(args.end(), {
                                "--auto-https",
                                "--agree-tos",
                                "--https-state=" + state_dir.string(),
                                "--public-ip=" + browser.browser_public_ip,
                                "--acme-email=" + browser.browser_acme_email,
                              });
    }
    else {
      args.insert(args.end(), {
                                "--origin=" + browser.browser_origin,
                                "--cert=" + browser.browser_tls_cert,
                                "--key=" + browser.browser_tls_key,
                              });
    }
    return args;
  }

  std::vector<std::string> gateway_environment(const std::vector<std::string> &environment, const std::string &status_credential) {
    const std::string prefix = std::string {status_token_variable} + "=";
    std::vector<std::string> copy;
    for (const auto &entry : environment) {
      if (!entry.starts_with(prefix)) {
        copy.push_back(entry);
      }
    }
    copy.push_back(prefix + status_credential);
    return copy;
  }

  std::vector<std::string> process_environment() {
    std::vector<std::string> entries;
    for (char **entry = ::environ; entry && *entry; ++entry) {
      entries.emplace_back(*entry);
    }
    return entries;
  }

}  // namespace browser
