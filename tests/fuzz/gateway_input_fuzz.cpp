// Arbitrary bytes into every decoder of the browser gateway that outside
// input reaches: HTTP/3 frames, SETTINGS and QPACK field sections, query
// strings, bridge records, strict state and configuration JSON, PEM
// identities, origins and addresses, the web client's paths and the
// HTTP-01 answers.
#include "certificates/certificate_config.h"
#include "certificates/certificate_state.h"
#include "certificates/http01_challenge.h"
#include "common/address.h"
#include "common/text.h"
#include "http3/framing.h"
#include "http3/qpack.h"
#include "main/origin.h"
#include "main/routes.h"
#include "protocol/records.h"
#include "tls_identity/file_identity.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

  // Serves the input as a stream that ends: a read hands out at most what is left and drops it
  // from the view. Ten bytes read four at a time give 4, 4, 2 and then 0 on every later call. The
  // view owns nothing, so the input must outlive the reader.
  class memory_reader: public quillmere::byte_reader {
  public:
    explicit memory_reader(std::string_view bytes): bytes_(bytes) {}
    quillmere::outcome<std::size_t> read_some(std::uint8_t *into, std::size_t size) override {
      auto take = std::min(size, bytes_.size());
      std::memcpy(into, bytes_.data(), take);
      bytes_.remove_prefix(take);
      return take;
    }

  private:
    std::string_view bytes_;
  };

  // Lets the web client handler run without a connection: a body request is answered with an empty
  // string before read_body returns, and replies are dropped.
  class discarding_exchange: public quillmere::browser_exchange {
  public:
    void read_body(std::size_t, body_handler done) override { done(std::string()); }
    void reply(int, quillmere::reply_headers, std::string) override {}
  };

  void frames(std::string_view bytes) {
    using namespace quillmere::h3;
    while (auto header = read_frame_header(bytes)) {
      auto payload = bytes.substr(header->header_size);
      // A length beyond the remaining bytes must end the walk here, since the substr at the loop's
      // end would throw. The cut-off frame stays in bytes, header included, and goes to the QPACK
      // decoder below.
      if (header->length > payload.size()) {
        break;
      }
      if (header->type == frame_settings) {
        decode_settings(payload.substr(0, header->length));
      }
      bytes = payload.substr(header->length);
    }
    // One codec serves the whole run, so whatever state it keeps carries over from one input to
    // the next.
    static quillmere::h3::qpack_codec codec;
    codec.decode(0, bytes);
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  std::string text(bytes);

  frames(bytes);
  quillmere::parse_query(bytes);
  memory_reader reader(bytes);
  while (quillmere::readRecord(reader, 4096)) {
  }

  quillmere::certificateConfig config;
  // The follow-up call runs when the decoder's result tests false, here and for the state below.
  if (!quillmere::decodeCertificateJSON(bytes, config)) {
    config.validate();
  }
  quillmere::certificateState state;
  if (!quillmere::decode_state(bytes, state)) {
    state.json();
  }

  // One input supplies both leading arguments: seven bytes split into the first three and the last
  // four.
  auto half = bytes.substr(0, size / 2);
  quillmere::parseIdentity(half, bytes.substr(size / 2), text, quillmere::wall_clock::now(), true);
  quillmere::exact_origin_host(text);
  quillmere::valid_bridge_address(text);
  quillmere::split_host_port(bytes);
  quillmere::base64_url_decode(bytes);
  quillmere::hex_decode(bytes);

  discarding_exchange exchange;
  exchange.method = "GET";
  // The leading slash keeps the path absolute for any input; the same text is also the Range
  // value.
  exchange.path = "/" + text;
  exchange.headers.emplace("Range", text);
  quillmere::serve_web_client(exchange);

  static quillmere::ipHTTPChallenge challenge("203.0.113.10");
  challenge.ServeHTTP("GET", text, "/.well-known/acme-challenge/" + text, {});
  return 0;
}
