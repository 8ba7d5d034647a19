// The HTTPS server over a TLS stream, driven by openssl s_client and curl.
#include "httpkit/server.h"
#include "command.h"
#include "raw_client.h"
#include "server_thread.h"
#include "tls_files.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

using https_server = httpkit::Server<httpkit::tls_socket>;
using namespace std::chrono_literals;

namespace {

  const std::string hello_request = "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n";

  void add_hello(https_server &server) {
    server.routes["^/hello$"]["GET"] = [](auto response, auto) { response->write_reply(200, "hello over tls"); };
  }

  test_support::command_result s_client(std::uint16_t port, const std::string &options) {
    return test_support::run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -brief -ign_eof " + options, hello_request);
  }

  bool answered(const test_support::command_result &result) {
    return result.output.find("HTTP/1.1 200 OK") != std::string::npos && result.output.find("hello over tls") != std::string::npos;
  }

}  // namespace

TEST(TlsServer, AcceptsTls12And13AndRefusesOlderVersions) {
  const auto &files = test_support::test_tls_files();
  https_server server(files.server.certificate, files.server.key);
  add_hello(server);
  test_support::server_thread running(server);

  for (const char *version : {"1_2", "1_3"}) {
    SCOPED_TRACE(version);
    auto result = s_client(running.port(), std::string("-tls") + version);
    EXPECT_TRUE(answered(result)) << result.output;
    EXPECT_NE(result.output.find(std::string("Protocol version: TLSv") + (version[2] == '2' ? "1.2" : "1.3")), std::string::npos);
  }
  for (const char *version : {"-tls1_1", "-tls1"}) {
    SCOPED_TRACE(version);
    auto result = s_client(running.port(), std::string(version) + " -cipher DEFAULT@SECLEVEL=0");
    EXPECT_NE(result.exit_code, 0);
    EXPECT_FALSE(answered(result)) << result.output;
  }

  auto options = SSL_CTX_get_options(server.tls_context.native_handle());
  EXPECT_TRUE(options & SSL_OP_NO_TLSv1);
  EXPECT_TRUE(options & SSL_OP_NO_TLSv1_1);
  EXPECT_TRUE(options & SSL_OP_NO_COMPRESSION);
  EXPECT_FALSE(server.client_verification);
}

TEST(TlsServer, ServesCurlWithKeepAlive) {
  const auto &files = test_support::test_tls_files();
  https_server server(files.server.certificate, files.server.key);
  add_hello(server);
  server.routes["^/echo$"]["POST"] = [](auto response, auto request) {
    response->write_reply(200, "got " + std::string(std::istreambuf_iterator<char>(request->content), {}));
  };
  test_support::server_thread running(server);

  auto base = "https://127.0.0.1:" + std::to_string(running.port());
  // Two URLs on one curl run share the connection; the chunked upload comes from standard input.
  auto result = test_support::run_command("curl -sS -k --http1.1 -w ' [%{num_connects}]' " + base + "/hello " + base + "/hello" +
                                            " --next -sS -k --http1.1 -H 'Transfer-Encoding: chunked' --data-binary @- " + base + "/echo",
                                          "chunked body");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("hello over tls [1]hello over tls [0]"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("got chunked body"), std::string::npos) << result.output;
}

TEST(TlsServer, VerifyFileRequiresAClientCertificateItTrusts) {
  const auto &files = test_support::test_tls_files();
  https_server server(files.server.certificate, files.server.key, files.client.certificate);
  add_hello(server);
  EXPECT_TRUE(server.client_verification);
  test_support::server_thread running(server);

  EXPECT_FALSE(answered(s_client(running.port(), "")));
  EXPECT_FALSE(answered(s_client(running.port(), "-cert " + files.other_client.certificate + " -key " + files.other_client.key)));
  auto trusted = s_client(running.port(), "-cert " + files.client.certificate + " -key " + files.client.key);
  EXPECT_TRUE(answered(trusted)) << trusted.output;
}

TEST(TlsServer, AStalledHandshakeIsCutOffByTheRequestTimeout) {
  const auto &files = test_support::test_tls_files();
  https_server server(files.server.certificate, files.server.key);
  server.settings.request_timeout_seconds = 1;
  test_support::server_thread running(server);

  test_support::raw_client client(running.port());
  client.send("\x16\x03\x01");  // the start of a ClientHello, and then nothing
  EXPECT_TRUE(client.closes_within(15s));
}

TEST(TlsServer, ConstructionFailsAtTheStepThatLoadsABadFile) {
  const auto &files = test_support::test_tls_files();
  auto failing_step = [](const std::string &certificate, const std::string &key, const std::string &verify = {}) -> std::string {
    try {
      https_server server(certificate, key, verify);
    }
    catch (const boost::system::system_error &error) {
      return error.what();
    }
    return "no failure";
  };
  EXPECT_NE(failing_step(files.directory + "/missing.pem", files.server.key).find("use_certificate_chain_file"), std::string::npos);
  EXPECT_NE(failing_step(files.server.certificate, files.client.key).find("use_private_key_file"), std::string::npos);
  EXPECT_NE(failing_step(files.server.certificate, files.server.key, files.directory + "/missing.pem").find("load_verify_file"), std::string::npos);
}

TEST(TlsServer, SessionIdContextText) {
  EXPECT_EQ(httpkit::session_id_context_text(443, "0.0.0.0"), "443:0.0.0.0");
  EXPECT_EQ(httpkit::session_id_context_text(443, "::1"), "443:1::");
  EXPECT_EQ(httpkit::session_id_context_text(8443, ""), "8443:");
  auto cut = httpkit::session_id_context_text(47984, "fe80::1234:5678:9abc:def0%enp3s0f1");
  EXPECT_EQ(cut.size(), 32u);
  EXPECT_EQ(cut.substr(0, 16), "47984:1f0s3pne%0");
}
