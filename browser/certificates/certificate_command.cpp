/*
 * Runs one certificate job from the command line: it parses the flags, reads and validates the
 * enrolment JSON, then calls renewCertificate. Validation has to come before state_directory,
 * because validate() rewrites the IP that names the directory.
 */
#include "certificates/certificate_command.h"

#include "automatic_https/automatic_https.h"
#include "certificates/certificate_job.h"
#include "common/logger.h"
#include "main/flags.h"
#include "tls_identity/file_identity.h"

namespace quillmere {

  error certificateCommand(const std::vector<std::string> &arguments) {
    flag_set flags("certificates");
    flags.add_text("config", "", "IP certificate enrollment JSON");
    flags.add_text("state", "", "Absolute persistent private state directory");
    std::string message;
    switch (flags.parse(arguments, message)) {
      case flag_set::result::help_requested:
        write_unprefixed(flags.usage());
        return {};
      case flag_set::result::failed:
        write_unprefixed(message);
        write_unprefixed(flags.usage());
        return error(message);
      case flag_set::result::parsed:
        break;
    }
    const auto &state = flags.text("state");
    if (!flags.rest().empty() || flags.text("config").empty() || state.empty() || state.front() != '/') {
      return error("usage: quillmere-browser certificates --config FILE --state ABSOLUTE_DIRECTORY");
    }
    auto bytes = readBounded(flags.text("config"));
    if (!bytes) {
      return bytes.failure();
    }
    certificateConfig config;
    if (auto failure = decodeCertificateJSON(*bytes, config)) {
      return failure;
    }
    if (auto failure = config.validate()) {
      return failure;
    }
    auto directory = state_directory(state, config.Staging, config.IP);
    // One limit of 240 seconds is handed to the whole job, which sets shorter ones inside: 30
    // seconds in the HTTP settings and 90 for the ACME client.
    auto job = context::with_timeout(context::background(), std::chrono::seconds(240));
    // Null roots mean that a staging run anchors the issued chain on the last certificate of that
    // chain.
    return renewCertificate(job, config, directory, config.Staging ? staging_directory_url() : production_directory_url(), nullptr);
  }

}  // namespace quillmere
