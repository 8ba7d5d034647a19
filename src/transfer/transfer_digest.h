#pragma once
// SHA-256 over data that arrives in pieces, and over one byte string.

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace file_transfer {

  class sha256_stream {
  public:
    // Throws the given text when the computation cannot be made or started.
    explicit sha256_stream(const char *start_failure);
    sha256_stream(sha256_stream &&) noexcept;
    sha256_stream &operator=(sha256_stream &&) noexcept;
    ~sha256_stream();

    // False when the digest could not take the bytes.
    bool update(const void *data, std::size_t length) noexcept;
    // 64 lowercase hex digits; empty when the digest could not be finished.
    std::string finish() noexcept;

  private:
    evp_md_ctx_st *context_ = nullptr;
  };

  // Throws "Cannot hash transfer".
  std::string sha256_text(std::string_view bytes);

  // The digest of no bytes, which directory entries declare.
  inline constexpr std::string_view empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace file_transfer
