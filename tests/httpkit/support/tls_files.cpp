#include "tls_files.h"

#include "command.h"
#include "support/temp_directory.h"

#include <stdexcept>

namespace test_support {

  namespace {

    identity_files make_identity(const std::string &directory, const std::string &name, const std::string &common_name) {
      identity_files files {directory + "/" + name + "-cert.pem", directory + "/" + name + "-key.pem"};
      auto result = run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=" + common_name + " -keyout " + files.key + " -out " + files.certificate);
      if (result.exit_code != 0) {
        throw std::runtime_error("openssl req failed: " + result.output);
      }
      return files;
    }

    tls_files make_files(const std::string &directory) {
      tls_files files;
      files.directory = directory;
      files.server = make_identity(directory, "server", "localhost");
      files.client = make_identity(directory, "client", "paired-client");
      files.other_client = make_identity(directory, "other", "stranger");
      return files;
    }

  }  // namespace

  const tls_files &test_tls_files() {
    static const temp_directory directory("httpkit-tls");
    static const tls_files files = make_files(directory.path().string());
    return files;
  }

}  // namespace test_support
