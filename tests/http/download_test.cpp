// Downloads from a real server on loopback: what counts as success, time
// limits, and what a failure leaves on disk.
#include "http/url_helpers.h"

#include "httpkit/server.h"
#include "server_thread.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

  constexpr long tls_1_2 = CURL_SSLVERSION_TLSv1_2;

  // A missing file reads as an empty string, so comparing with the expected contents also shows
  // that the file exists.
  std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The temporary stream is destroyed at the end of the statement, so the bytes are written out
  // before the next line of a test runs.
  void write_file(const fs::path &path, const std::string &contents) {
    std::ofstream(path, std::ios::binary) << contents;
  }

  // Each test gets its own server and scratch directory. The routes are set before the server
  // thread starts, and the port is known only once it runs, so url() needs SetUp to have finished.
  struct Download: ::testing::Test {
    httpkit::Server<httpkit::tcp_socket> server;
    // Responses of the stalled route, kept alive after their handler returns so that the reply
    // stays incomplete.
    std::vector<std::shared_ptr<httpkit::Server<httpkit::tcp_socket>::Response>> held;
    std::optional<test_support::server_thread<httpkit::Server<httpkit::tcp_socket>>> running;
    test_support::temp_directory scratch {"download-test"};
    fs::path directory = scratch / "covers";

    void SetUp() override {
      // The explicit length keeps the NUL and the four bytes after it; a plain literal would end
      // at "PNG".
      server.routes["^/cover.png$"]["GET"] = [](auto response, auto) { response->write_reply(200, std::string("\x89PNG\0data", 9)); };
      server.routes["^/big.png$"]["GET"] = [](auto response, auto) { response->write_reply(200, std::string(1000, 'x')); };
      server.routes["^/chunked.png$"]["GET"] = [](auto response, auto) {
        // No declared length: only the bytes themselves can reach the cap.
        *response << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" << std::string(1000, 'y') << "\r\n0\r\n\r\n";
      };
      server.routes["^/missing.png$"]["GET"] = [](auto response, auto) { response->write_reply(404, "not here"); };
      server.routes["^/broken.png$"]["GET"] = [](auto response, auto) { response->write_reply(500, "oops"); };
      // Promises 100 bytes and sends 7, so the client is left waiting for 93 more. The explicit
      // send pushes them out while the response is still held.
      server.routes["^/stalled.png$"]["GET"] = [this](auto response, auto) {
        *response << "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
        response->send();
        held.push_back(response);  // the rest never comes
      };
      running.emplace(server);
    }

    void TearDown() override {
      // The server thread has to go first, since its stalled handler appends to the list cleared
      // next.
      running.reset();
      held.clear();
    }

    std::string url(const std::string &path) const {
      return "http://127.0.0.1:" + std::to_string(running->port()) + path;
    }

    // Only the target itself may be in the directory: no partial files left behind.
    std::vector<std::string> files_in(const fs::path &where) const {
      // The iterator throws when the directory does not exist. Its order is unspecified, which
      // does not matter while the tests expect a single name.
      std::vector<std::string> names;
      for (const auto &entry : fs::directory_iterator(where)) {
        names.push_back(entry.path().filename().string());
      }
      return names;
    }
  };

}  // namespace

TEST_F(Download, SavesTheBodyCreatingMissingDirectories) {
  auto target = directory / "covers" / "deep" / "a.png";
  ASSERT_TRUE(http::download_to_file(url("/cover.png"), target.string(), tls_1_2));
  EXPECT_EQ(read_file(target), std::string("\x89PNG\0data", 9));
  EXPECT_EQ(files_in(target.parent_path()), std::vector<std::string> {"a.png"});

  // The second download goes over an existing file and must also leave nothing beside it.
  ASSERT_TRUE(http::download_to_file(url("/cover.png"), target.string(), tls_1_2));
  EXPECT_EQ(files_in(target.parent_path()), std::vector<std::string> {"a.png"});
}

TEST_F(Download, FailuresLeaveTheOldFileInPlace) {
  fs::create_directories(directory);
  auto target = directory / "a.png";
  write_file(target, "old image");

  struct failure_case {
    std::string url;
    http::download_limits limits;
  };
  // The limits are connect time, total time and largest body. The stalled reply runs into its
  // one-second total, and both 1000-byte bodies exceed a cap of 999, one with a declared length
  // and one without. The file URL names something local, so it must fail by its scheme.
  const failure_case cases[] = {
    {url("/missing.png"), {}},
    {url("/broken.png"), {}},
    {url("/stalled.png"), {10s, 1s}},
    {"file:///etc/hostname", {}},
    {url("/big.png"), {10s, 60s, 999}},
    {url("/chunked.png"), {10s, 60s, 999}},
  };
  log_capture log;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_FALSE(http::download_to_file(c.url, target.string(), tls_1_2, c.limits));
    EXPECT_EQ(read_file(target), "old image");
    EXPECT_EQ(files_in(directory), std::vector<std::string> {"a.png"});
  }
  // libcurl's code 22 is an HTTP status of 400 or above, and 28 is a timeout.
  EXPECT_NE(log.text().find("Error: Couldn't download [" + url("/missing.png") + ", code:22]"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Error: Couldn't download [" + url("/stalled.png") + ", code:28]"), std::string::npos) << log.text();
}

// The cap is inclusive: 1000 bytes pass at 1000 and fail at 999 in the test above. The second body
// uses another letter, so its check cannot pass on the first one's file.
TEST_F(Download, ABodyAtTheCapIsKept) {
  auto target = directory / "a.png";
  ASSERT_TRUE(http::download_to_file(url("/chunked.png"), target.string(), tls_1_2, {10s, 60s, 1000}));
  EXPECT_EQ(read_file(target), std::string(1000, 'y'));
  ASSERT_TRUE(http::download_to_file(url("/big.png"), target.string(), tls_1_2, {10s, 60s, 1000}));
  EXPECT_EQ(read_file(target), std::string(1000, 'x'));
}

TEST_F(Download, RefusedAndUnansweredConnectionsFail) {
  // A listener whose accept queue is full drops new connection attempts unanswered.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back.
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t size = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that gets no answer would otherwise hold up the test itself.
    // Nothing ever accepts these, so they keep the queue full.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    queued.push_back(filler);
  }
  // Gives the fillers time to take their places in the queue before the download tries to connect.
  std::this_thread::sleep_for(100ms);

  auto target = directory / "a.png";
  auto started = std::chrono::steady_clock::now();
  // One second to connect and 60 in total: ending within 30 shows which limit applied.
  EXPECT_FALSE(http::download_to_file("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x", target.string(), tls_1_2, {1s, 60s}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the connect limit ended it, not the total one
  EXPECT_FALSE(fs::exists(target));

  for (int fd : queued) {
    ::close(fd);
  }
  // Closed, nothing listens there any more: refused.
  ::close(listener);
  EXPECT_FALSE(http::download_to_file("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x", target.string(), tls_1_2));
  EXPECT_FALSE(fs::exists(target));
}
