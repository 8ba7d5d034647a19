#pragma once
// The HTTP-01 challenge of one certificate job: the key authorisations it
// publishes and the small HTTP server that answers the authority.

#include "certificates/acme_client.h"

#include <httpkit/server.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

namespace quillmere {

  class ipHTTPChallenge: public http01_provider {
  public:
    explicit ipHTTPChallenge(std::string ip): ip(std::move(ip)) {}

    error Present(const std::string &domain, const std::string &token, const std::string &keyAuthorization) override;
    error CleanUp(const std::string &domain, const std::string &token, const std::string &keyAuthorization) override;

    struct answer {
      int status = 404;
      std::string content_type;
      std::string body;
    };
    // Only GET, for this IP in the Host header, without a query, for a published token.
    answer ServeHTTP(const std::string &method, const std::string &host, const std::string &path, const std::string &query) const;

  private:
    mutable std::shared_mutex lock_;
    std::string ip;
    std::map<std::string, std::string> tokens;
  };

  // The challenge's HTTP server on its own thread, closed when this ends.
  class challenge_server {
  public:
    // "HTTP-01 validation listener unavailable: ..." when the address cannot be bound.
    static outcome<std::unique_ptr<challenge_server>> start(const std::string &address, const ipHTTPChallenge &challenge);
    ~challenge_server();
    challenge_server(const challenge_server &) = delete;
    challenge_server &operator=(const challenge_server &) = delete;

  private:
    challenge_server() = default;
    std::unique_ptr<httpkit::Server<httpkit::tcp_socket>> server_;
    std::thread thread_;
    std::atomic<bool> done_ {false};
  };

}  // namespace quillmere
