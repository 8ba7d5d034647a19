#pragma once
// Test tones: one sine per channel at its own pitch, and the decoding side that
// tells which pitch each decoded channel carries.

#include "audio/audio.h"

#include <opus/opus_multistream.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tone {

  // Pitch of channel i (Hz): well apart, all far below the codec's band edge.
  double pitch(int channel);

  // Interleaved float samples at 48 kHz, starting at sample offset `start`.
  std::vector<float> sines(int channels, int frames, std::int64_t start = 0, float amplitude = 0.3f);

  // Writes `seconds` of sines as raw float32le to the file.
  void write_raw(const std::string &path, int channels, double seconds);

  // Zero crossings of one channel turned into a pitch in Hz.
  double estimated_pitch(std::span<const float> interleaved, int channels, int channel);
  double rms(std::span<const float> interleaved, int channels, int channel);

  class decoder {
  public:
    decoder(int channels, int streams, int coupled, const std::uint8_t *mapping);
    ~decoder();
    bool ok() const { return decoder_ != nullptr; }
    // Decoded interleaved samples; empty when the packet would not decode.
    std::vector<float> decode(std::span<const std::uint8_t> packet);

  private:
    OpusMSDecoder *decoder_;
    int channels_;
  };

}  // namespace tone
