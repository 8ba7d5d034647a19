#include "certificates/http01_challenge.h"

#include "common/address.h"
#include "common/text.h"
#include "main/listeners.h"

#include <mutex>

namespace quillmere {

  namespace {
    std::string challenge_path(const std::string &token) {
      return "/.well-known/acme-challenge/" + token;
    }
  }  // namespace

  error ipHTTPChallenge::Present(const std::string &domain, const std::string &token, const std::string &keyAuthorization) {
    if (domain != ip) {
      return error("HTTP-01 identifier mismatch");
    }
    if (token.empty() || token.size() > 256 || !base64_url_decode(token)) {
      return error("invalid HTTP-01 token");
    }
    std::unique_lock lock(lock_);
    tokens[challenge_path(token)] = keyAuthorization;
    return {};
  }

  error ipHTTPChallenge::CleanUp(const std::string &, const std::string &token, const std::string &) {
    std::unique_lock lock(lock_);
    tokens.erase(challenge_path(token));
    return {};
  }

  ipHTTPChallenge::answer ipHTTPChallenge::ServeHTTP(const std::string &method, const std::string &host, const std::string &path,
                                                      const std::string &query) const {
    std::string name = host;
    if (auto parts = split_host_port(host)) {
      name = parts->first;
    }
    else {
      while (!name.empty() && name.front() == '[') {
        name.erase(0, 1);
      }
      while (!name.empty() && name.back() == ']') {
        name.pop_back();
      }
    }
    auto address = ip_address::parse(name);
    answer refused {404, "text/plain; charset=utf-8", "404 page not found\n"};
    if (method != "GET" || !address || address->unmapped().text() != ip || !query.empty()) {
      return refused;
    }
    std::shared_lock lock(lock_);
    auto found = tokens.find(path);
    if (found == tokens.end()) {
      return refused;
    }
    return {200, "text/plain", found->second};
  }

  outcome<std::unique_ptr<challenge_server>> challenge_server::start(const std::string &address, const ipHTTPChallenge &challenge) {
    auto bound = listen_tcp(address);
    if (!bound) {
      return error::wrap("HTTP-01 validation listener unavailable", bound.failure());
    }
    std::unique_ptr<challenge_server> running(new challenge_server());
    running->server_ = std::make_unique<httpkit::Server<httpkit::tcp_socket>>();
    auto &server = *running->server_;
    server.settings.request_timeout_seconds = 3;
    server.settings.content_timeout_seconds = 5;
    server.settings.header_limit = 4096;
    server.settings.request_buffer_limit = 65536;
    server.adopt_listener(*bound);
    for (const char *method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
      server.default_routes[method] = [&challenge](auto response, auto request) {
        auto host = request->headers.find("Host");
        auto reply = challenge.ServeHTTP(request->method, host == request->headers.end() ? std::string() : host->second, request->path,
                                         request->query_string);
        httpkit::header_map headers {{"Content-Type", reply.content_type}};
        if (reply.status == 200) {
          headers.emplace("Cache-Control", "no-store");
        }
        else {
          headers.emplace("X-Content-Type-Options", "nosniff");
        }
        response->write_reply(reply.status, reply.body, headers);
      };
    }
    auto *self = running.get();
    running->thread_ = std::thread([self] {
      try {
        self->server_->start();
      }
      catch (...) {
      }
      self->done_ = true;
    });
    return running;
  }

  challenge_server::~challenge_server() {
    while (!done_) {
      server_->shut_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
  }

}  // namespace quillmere
