#pragma once
// Sending the protocol's XML replies over either pairing server.

#include "pairing/pairing_handshake.h"
#include "pairing/xml_reply.h"

#include <memory>
#include <string>

namespace pairhttp {

  // Status 200 with the XML text and a Content-Length; the connection stays open.
  template <class Response>
  void write_xml_reply(Response &response, const reply_tree &tree) {
    response.write_reply(200, xml_reply_text(tree));
  }

  // As above, then the connection closes. The flag is set after writing so
  // the reply still carries its length.
  template <class Response>
  void write_xml_reply_and_close(Response &response, const reply_tree &tree) {
    write_xml_reply(response, tree);
    response.close_connection_after_response = true;
  }

  // A route handler for one status with no body, for requests refused before
  // their body is read: the connection closes after it.
  template <class Response, class Request>
  auto reply_empty_status(int status) {
    return [status](std::shared_ptr<Response> response, std::shared_ptr<Request>) {
      response->close_connection_after_response = true;
      response->write_empty_reply(status, {{"Content-Length", "0"}, {"Connection", "close"}});
    };
  }

  // Sends the handler's tree however the handler leaves, an exception
  // included, unless the handler answered otherwise and disarmed it.
  template <class Response>
  class xml_reply_guard {
  public:
    xml_reply_guard(reply_tree &tree, std::shared_ptr<Response> response): tree_(tree), response_(std::move(response)) {}
    xml_reply_guard(const xml_reply_guard &) = delete;
    xml_reply_guard &operator=(const xml_reply_guard &) = delete;

    ~xml_reply_guard() {
      if (!armed_) {
        return;
      }
      try {
        write_xml_reply_and_close(*response_, tree_);
      }
      catch (...) {
        // Nothing more can be said to this client: the connection ends with the reply.
        response_->close_connection_after_response = true;
      }
    }

    void disarm() { armed_ = false; }

  private:
    reply_tree &tree_;
    std::shared_ptr<Response> response_;
    bool armed_ = true;
  };

  // A parked "/pair" reply on either server.
  template <class Response>
  class parked_response: public parked_reply {
  public:
    explicit parked_response(std::shared_ptr<Response> response): response_(std::move(response)) {}
    // Released unanswered after it was parked: its connection ends at once
    // instead of waiting for another request.
    ~parked_response() override {
      if (parked && !answered_) {
        response_->close_connection_after_response = true;
      }
    }
    void send_xml(const std::string &xml) override {
      answered_ = true;
      response_->write_reply(200, xml);
    }

  private:
    std::shared_ptr<Response> response_;
    bool answered_ = false;
  };

}  // namespace pairhttp
