#pragma once
// FFmpeg's text for an error code (at most 64 bytes, as FFmpeg writes it).

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace video {

  inline std::string av_error_text(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] {};
    av_strerror(error, text, sizeof(text));
    return text;
  }

}  // namespace video
