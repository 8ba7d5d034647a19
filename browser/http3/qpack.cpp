/*
 * Converts whole QPACK field sections to and from name/value lists through one nghttp3 encoder and
 * one decoder, which all streams of the connection share. The two read methods cross over: bytes
 * from the peer's encoder stream feed the decoder here, and bytes from its decoder stream feed the
 * encoder. Failures show only in the return values, so the caller decides whether the connection
 * must end.
 */
#include "http3/qpack.h"

namespace quillmere::h3 {

  qpack_codec::qpack_codec() {
    // The zeros are the table capacity limits and, for the decoder, the number of streams allowed
    // to block. They have to agree with the two zero QPACK settings that
    // session::on_handshake_completed announces.
    nghttp3_qpack_encoder_new(&encoder_, 0, nghttp3_mem_default());
    nghttp3_qpack_decoder_new(&decoder_, 0, 0, nghttp3_mem_default());
  }

  qpack_codec::~qpack_codec() {
    nghttp3_qpack_encoder_del(encoder_);
    nghttp3_qpack_decoder_del(decoder_);
  }

  std::optional<field_list> qpack_codec::decode(std::int64_t stream_id, std::string_view section) {
    nghttp3_qpack_stream_context *stream = nullptr;
    if (nghttp3_qpack_stream_context_new(&stream, stream_id, nghttp3_mem_default()) != 0) {
      return std::nullopt;
    }
    field_list fields;
    const auto *at = reinterpret_cast<const std::uint8_t *>(section.data());
    auto left = section.size();
    bool complete = false;
    // One call yields at most one field, so the loop runs until the decoder reports FINAL. The
    // last argument of 1 tells it that the section is complete and no more bytes will follow.
    while (!complete) {
      nghttp3_qpack_nv field {};
      std::uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
      auto read = nghttp3_qpack_decoder_read_request(decoder_, stream, &field, &flags, at, left, 1);
      if (read < 0 || (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED)) {
        nghttp3_qpack_stream_context_del(stream);
        return std::nullopt;
      }
      at += read;
      left -= static_cast<std::size_t>(read);
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
        auto name = nghttp3_rcbuf_get_buf(field.name);
        auto value = nghttp3_rcbuf_get_buf(field.value);
        fields.emplace_back(std::string(reinterpret_cast<const char *>(name.base), name.len),
                            std::string(reinterpret_cast<const char *>(value.base), value.len));
        // An emitted field carries a reference to each buffer that belongs to the caller. It is
        // released only after the strings above have copied the bytes.
        nghttp3_rcbuf_decref(field.name);
        nghttp3_rcbuf_decref(field.value);
      }
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
        complete = true;
      }
      else if (read == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
        // Nothing read and nothing emitted means another pass would see the same state, so
        // stopping here prevents an endless loop.
        nghttp3_qpack_stream_context_del(stream);
        return std::nullopt;
      }
    }
    nghttp3_qpack_stream_context_del(stream);
    return fields;
  }

  std::optional<std::string> qpack_codec::encode(std::int64_t stream_id, const field_list &fields) {
    std::vector<nghttp3_nv> lines;
    lines.reserve(fields.size());
    for (const auto &[name, value] : fields) {
      // These entries only point into the caller's strings, so fields must stay unchanged until
      // the encode call returns.
      lines.push_back({reinterpret_cast<std::uint8_t *>(const_cast<char *>(name.data())),
                       reinterpret_cast<std::uint8_t *>(const_cast<char *>(value.data())), name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_buf prefix, body, instructions;
    nghttp3_buf_init(&prefix);
    nghttp3_buf_init(&body);
    nghttp3_buf_init(&instructions);
    int encoded = nghttp3_qpack_encoder_encode(encoder_, &prefix, &body, &instructions, stream_id, lines.data(), lines.size());
    std::optional<std::string> section;
    if (encoded == 0) {
      section = std::string(reinterpret_cast<const char *>(prefix.pos), nghttp3_buf_len(&prefix)) +
                std::string(reinterpret_cast<const char *>(body.pos), nghttp3_buf_len(&body));
    }
    nghttp3_buf_free(&prefix, nghttp3_mem_default());
    nghttp3_buf_free(&body, nghttp3_mem_default());
    nghttp3_buf_free(&instructions, nghttp3_mem_default());
    return section;
  }

  bool qpack_codec::read_encoder_stream(std::string_view bytes) {
    return nghttp3_qpack_decoder_read_encoder(decoder_, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()) >= 0;
  }

  bool qpack_codec::read_decoder_stream(std::string_view bytes) {
    return nghttp3_qpack_encoder_read_decoder(encoder_, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()) >= 0;
  }

}  // namespace quillmere::h3
