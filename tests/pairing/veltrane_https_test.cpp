// The pairing HTTPS stream and server skeleton: the client certificate's
// verdict reaches the TLS session slot, unverified clients get the
// unverified-client route, and connections end with a close_notify.
#include "pairing/https_server.h"
#include "pairing/session_verdict.h"

#include "foundation/config.h"

#include "httpkit/server.h"
#include "command.h"
#include "server_thread.h"
#include "tls_client.h"
#include "tls_files.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

#include <utility>

namespace {

  std::string common_name(SSL *session) {
    X509 *certificate = SSL_get1_peer_certificate(session);
    if (!certificate) {
      return {};
    }
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof(name));
    X509_free(certificate);
    return name;
  }

  // Trusts exactly the test's paired client and reports what the handshake left behind.
  struct pairing_fixture {
    // Clients without a verified certificate get the unverified route unless a test says otherwise.
    bool saved_pre_auth = std::exchange(config::auth.enable_https_pair_pre_auth, false);
    pairhttp::VeltraneHTTPSServer server;

    ~pairing_fixture() { config::auth.enable_https_pair_pre_auth = saved_pre_auth; }

    pairing_fixture():
        server(test_support::test_tls_files().server.certificate, test_support::test_tls_files().server.key) {
      server.verify_hook = [](SSL *session) { return common_name(session) == "paired-client" ? 1 : 0; };
      server.unverified_client_route = [](auto response, auto request) {
        response->write_reply(200, "unverified path=[" + request->path + "]");
        response->close_connection_after_response = true;
      };
      server.routes["^/slot$"]["GET"] = [](auto response, auto request) {
        auto *session = request->connection.lock()->socket->native_handle();
        response->write_reply(200, "slot=" + std::string(pairhttp::session_verified(session) ? "1" : "0"));
      };
    }
  };

  const std::string slot_request = "GET /slot HTTP/1.1\r\nConnection: close\r\n\r\n";

  bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
  }

}  // namespace

TEST(PairingHttps, AClientCertificateReachesTheVerifySlot) {
  pairing_fixture fixture;
  test_support::server_thread running(fixture.server);
  const auto &files = test_support::test_tls_files();

  auto result = test_support::run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(running.port()) +
                                            " -quiet -ign_eof -cert " + files.client.certificate + " -key " + files.client.key,
                                          slot_request);
  EXPECT_TRUE(has(result.output, "slot=1")) << result.output;
}

TEST(PairingHttps, UnverifiedClientsGetTheUnverifiedRouteWithoutTheirRequestBeingRead) {
  pairing_fixture fixture;
  test_support::server_thread running(fixture.server);
  const auto &files = test_support::test_tls_files();

  for (const auto *identity : {&files.other_client, static_cast<const test_support::identity_files *>(nullptr)}) {
    SCOPED_TRACE(identity ? "stranger's certificate" : "no certificate");
    auto exchange = test_support::tls_request(running.port(), slot_request, identity);
    ASSERT_TRUE(exchange.handshake_ok) << exchange.end.message();
    EXPECT_TRUE(has(exchange.received, "unverified path=[]")) << exchange.received;
    EXPECT_FALSE(has(exchange.received, "slot="));
    EXPECT_EQ(exchange.end, boost::asio::error::eof) << exchange.end.message();
  }
}

TEST(PairingHttps, PreAuthenticationReadsUnverifiedRequestsWithTheirVerdict) {
  pairing_fixture fixture;
  config::auth.enable_https_pair_pre_auth = true;
  test_support::server_thread running(fixture.server);

  auto exchange = test_support::tls_request(running.port(), slot_request);
  EXPECT_TRUE(has(exchange.received, "slot=0")) << exchange.received;
}

TEST(PairingHttps, WithoutAVerifyHookRequestsAreReadAsTheyCome) {
  pairing_fixture fixture;
  fixture.server.verify_hook = nullptr;
  test_support::server_thread running(fixture.server);

  auto exchange = test_support::tls_request(running.port(), slot_request);
  EXPECT_TRUE(has(exchange.received, "slot=0")) << exchange.received;
}

TEST(PairingHttps, ConnectionsEndWithACloseNotifyUnlikeThePlainTlsServer) {
  const auto &files = test_support::test_tls_files();
  pairing_fixture fixture;
  test_support::server_thread pairing(fixture.server);
  auto clean = test_support::tls_request(pairing.port(), slot_request, &files.client);
  EXPECT_TRUE(has(clean.received, "slot=1"));
  EXPECT_EQ(clean.end, boost::asio::error::eof) << clean.end.message();

  httpkit::Server<httpkit::tls_socket> web(files.server.certificate, files.server.key);
  web.routes["^/slot$"]["GET"] = [](auto response, auto) { response->write_reply(200, "web"); };
  test_support::server_thread running(web);
  auto bare = test_support::tls_request(running.port(), slot_request);
  EXPECT_TRUE(has(bare.received, "web"));
  EXPECT_EQ(bare.end, boost::asio::ssl::error::stream_truncated) << bare.end.message();
}

TEST(PairingHttps, TlsContextRefusesOldVersions) {
  pairing_fixture fixture;
  auto options = SSL_CTX_get_options(fixture.server.tls_context.native_handle());
  EXPECT_TRUE(options & SSL_OP_NO_TLSv1);
  EXPECT_TRUE(options & SSL_OP_NO_TLSv1_1);
  EXPECT_TRUE(options & SSL_OP_NO_COMPRESSION);
  EXPECT_THROW(pairhttp::VeltraneHTTPSServer("/nonexistent.pem", "/nonexistent.pem"), boost::system::system_error);
}
