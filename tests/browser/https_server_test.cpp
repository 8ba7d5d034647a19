// The gateway's HTTPS server: a route that throws leaves its browser a "500"
// and the log the request and the reason.
#include "common/logger.h"
#include "main/https_server.h"
#include "support/temp_directory.h"
#include "support/test_certificates.h"

#include "command.h"
#include "server_thread.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

namespace {

  TEST(GatewayHttps, ARouteThatThrowsIsAnsweredAndLogged) {
    test_support::temp_directory directory {"gateway-https"};
    auto issued = gateway_test::make_certificate({.ips = {"127.0.0.1"}});
    std::ofstream(directory / "cert.pem") << issued.certificate_pem;
    std::ofstream(directory / "key.pem") << issued.key_pem;
    auto identity = std::make_shared<quillmere::fileIdentity>((directory / "cert.pem").string(),
                                                              (directory / "key.pem").string(), "127.0.0.1");
    ASSERT_TRUE(identity->reload());

    std::mutex mutex;
    std::vector<std::string> lines;
    quillmere::set_log_sink([&](const std::string &line) {
      std::lock_guard lock(mutex);
      lines.push_back(line.substr(20, line.size() - 21));  // without the date prefix and the line end
    });
    auto route = [](const quillmere::exchange_ptr &exchange) {
      throw std::runtime_error("no such member: " + exchange->path);
    };
    quillmere::https_server server(quillmere::make_browser_tls_context(identity), route, quillmere::context::background(), 64);
    {
      test_support::server_thread running(server);
      // The reply says where it ends: the browser need not wait for a close.
      auto result = test_support::run_command("curl -sS -k -i --max-time 20 https://127.0.0.1:" + std::to_string(running.port()) + "/api/x");
      EXPECT_EQ(result.exit_code, 0) << result.output;
      EXPECT_EQ(result.output.substr(0, result.output.find("\r\n")), "HTTP/1.1 500 Internal Server Error") << result.output;
    }
    quillmere::set_log_sink(nullptr);
    EXPECT_EQ(lines, std::vector<std::string> {"Browser HTTPS: [GET /api/x] failed: no such member: /api/x"});
  }

}  // namespace
