// The host's public IP address, from an outside HTTPS echo service.
#include "automatic_https/automatic_https.h"

#include "common/http_client.h"
#include "common/text.h"

#include <cstdlib>

namespace quillmere {

  namespace {
    std::string setting(const char *name, const char *fallback) {
      // A variable that is set but empty counts as unset, so the fallback stands in both cases.
      const char *value = std::getenv(name);
      return value && *value ? value : fallback;
    }
  }  // namespace

  std::string production_directory_url() {
    return setting("QUILLMERE_BROWSER_ACME_DIRECTORY", "https://acme-v02.api.letsencrypt.org/directory");
  }

  std::string staging_directory_url() {
    return setting("QUILLMERE_BROWSER_ACME_STAGING_DIRECTORY", "https://acme-staging-v02.api.letsencrypt.org/directory");
  }

  std::string public_ip_url() {
    return setting("QUILLMERE_BROWSER_PUBLIC_IP_URL", "https://api.ipify.org");
  }

  outcome<std::string> discoverPublicIP(const context_ptr &ctx) {
    http_client_settings settings;
    settings.timeout = std::chrono::seconds(8);
    // One byte above the 64 accepted below. A 65-byte body still arrives and is refused by the
    // size check, while a longer one can fail inside the client, which is why the "too large" text
    // is looked for and reported as an invalid response.
    settings.body_limit = 65;
    http_client client(ctx, settings);
    auto reply = client.request("GET", public_ip_url());
    if (!reply || (reply->status >= 300 && reply->status < 400)) {
      // A redirect is refused like any other failure to reach the service.
      if (!reply && std::string_view(reply.failure().text()).find("too large") != std::string_view::npos) {
        return error("public IP lookup returned an invalid response");
      }
      return error("public IP lookup failed; check outbound HTTPS or specify the assigned public IP");
    }
    if (reply->status != 200 || reply->body.size() > 64) {
      return error("public IP lookup returned an invalid response");
    }
    // The reply is judged by the validation that configurations go through, with the terms marked
    // as agreed because only the address is in question here. Blanks go first, so an address
    // followed by a newline is not refused for it.
    certificateConfig candidate;
    candidate.IP = trim_blanks(reply->body);
    candidate.AgreeTOS = true;
    if (candidate.validate()) {
      return error("no usable public IP detected; specify the Host's assigned public IP");
    }
    return candidate.IP;
  }

}  // namespace quillmere
