#pragma once
// Field sections of one HTTP/3 connection through QPACK with no dynamic
// table either way, so no stream ever waits for another.

#include <nghttp3/nghttp3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::h3 {

  using field_list = std::vector<std::pair<std::string, std::string>>;

  class qpack_codec {
  public:
    qpack_codec();
    ~qpack_codec();
    qpack_codec(const qpack_codec &) = delete;
    qpack_codec &operator=(const qpack_codec &) = delete;

    // Empty for a section that does not decode (or needs a table we refused).
    std::optional<field_list> decode(std::int64_t stream_id, std::string_view section);
    std::optional<std::string> encode(std::int64_t stream_id, const field_list &fields);
    // The peer's encoder and decoder streams; false on a broken instruction.
    bool read_encoder_stream(std::string_view bytes);
    bool read_decoder_stream(std::string_view bytes);

  private:
    nghttp3_qpack_encoder *encoder_ = nullptr;
    nghttp3_qpack_decoder *decoder_ = nullptr;
  };

}  // namespace quillmere::h3
