/*
 * Hands a clipboard envelope from an HTTPS request to the clipboard service and returns the
 * service's receipt as the reply. The checks run in a fixed order, content type, size, then
 * service, and the first that fails answers with a bare status. An accepted request is answered
 * from the service's completion, so the handler may return before there is a reply.
 */
#include "pairing/clipboard_route.h"

#include "foundation/logging.h"
#include "transfer/clipboard_envelope.h"
#include "transfer/clipboard_service.h"

#include <string>

namespace pairhttp {

  namespace {
    // Refusals carry no text: the status says it all.
    void write_empty(https_response &response, int status) {
      response.write_empty_reply(status, {{"Content-Length", "0"}});
    }
  }  // namespace

  bool clipboard_content_type_accepted(const httpkit::header_map &headers) {
    const auto type = headers.find("Content-Type");
    // Compared whole: "application/octet-stream; charset=utf-8" is refused.
    return type != headers.end() && type->second == "application/octet-stream";
  }

  void paste_clipboard(std::shared_ptr<https_response> response, std::shared_ptr<https_request> request) {
    if (!clipboard_content_type_accepted(request->headers)) {
      write_empty(*response, 415);
      return;
    }
    // An envelope of exactly the maximum size passes.
    if (request->content_buffer.size() > clipboard::max_envelope_size) {
      write_empty(*response, 413);
      return;
    }
    auto service = clipboard::current_service();
    if (!service) {
      write_empty(*response, 503);
      return;
    }
    auto &body = request->content_buffer;
    // Copied out before the buffer is emptied, because consume invalidates the bytes that data
    // points to.
    std::string envelope(static_cast<const char *>(body.data().data()), body.size());
    body.consume(body.size());
    BOOST_LOG(debug_log) << "Native clipboard request admitted";
    // The reply is sent when the completion lets go of it, on whichever
    // thread the service answers.
    service->submit(std::move(envelope), [response](int status, std::string receipt) {
      BOOST_LOG(debug_log) << "Native clipboard request completed: HTTP " << status;
      response->write_reply(status, receipt, {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"},
                                              {"Content-Length", std::to_string(receipt.size())}});
    });
  }

}  // namespace pairhttp
