#pragma once
// Self-signed certificates made once per test process with the openssl
// command, in a private temporary directory.

#include <string>

namespace test_support {

  struct identity_files {
    std::string certificate;
    std::string key;
  };

  struct tls_files {
    identity_files server;
    identity_files client;  // self-signed, so it also serves as its own authority
    identity_files other_client;
    std::string directory;
  };

  const tls_files &test_tls_files();

}  // namespace test_support
