#pragma once
// Where the body of an ISO upload goes: to its file piece by piece as it
// arrives, so that an image never has to fit in memory, and the route's
// reply once the whole body has come. The server streams a body with a
// declared length into a sink; a body read into memory goes in as one piece.

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>

namespace confighttp {

  class iso_upload_sink {
  public:
    virtual ~iso_upload_sink() = default;

    // Pieces after a failure are dropped. Never throws.
    virtual void write(std::string_view piece) = 0;

    // The reply, after the last piece: "status" true with the route's
    // figures, or false with "error". Never throws.
    virtual nlohmann::json finish() = 0;
  };

  // The single-request upload: the multipart body's file part goes into a
  // hidden file beside its target, which replaces the target only once the
  // part has ended; an upload cut short leaves the target as it was.
  std::unique_ptr<iso_upload_sink> iso_file_upload(std::string_view content_type);

  // One chunk of a resumable upload, written at its offset into the partial
  // file as it arrives; a chunk cut short leaves what came in the partial
  // file, which the status route reports and a later chunk continues.
  std::unique_ptr<iso_upload_sink> iso_chunk_upload(std::string_view query_string);

}  // namespace confighttp
