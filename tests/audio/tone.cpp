#include "audio/tone.h"

#include <cmath>
#include <fstream>

namespace tone {

  namespace {
    constexpr double rate = 48000.0;
    constexpr double two_pi = 6.283185307179586;
  }  // namespace

  double pitch(int channel) {
    return 300.0 + 200.0 * channel;
  }

  std::vector<float> sines(int channels, int frames, std::int64_t start, float amplitude) {
    std::vector<float> samples(std::size_t(channels) * std::size_t(frames));
    for (int f = 0; f < frames; ++f) {
      double t = double(start + f) / rate;
      for (int c = 0; c < channels; ++c) {
        samples[std::size_t(f) * channels + c] = amplitude * float(std::sin(two_pi * pitch(c) * t));
      }
    }
    return samples;
  }

  void write_raw(const std::string &path, int channels, double seconds) {
    auto samples = sines(channels, int(seconds * rate));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  }

  double estimated_pitch(std::span<const float> interleaved, int channels, int channel) {
    std::size_t frames = interleaved.size() / channels;
    int crossings = 0;
    for (std::size_t f = 1; f < frames; ++f) {
      float a = interleaved[(f - 1) * channels + channel];
      float b = interleaved[f * channels + channel];
      if ((a < 0) != (b < 0)) {
        ++crossings;
      }
    }
    return crossings * rate / (2.0 * double(frames));
  }

  double rms(std::span<const float> interleaved, int channels, int channel) {
    std::size_t frames = interleaved.size() / channels;
    double sum = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      double v = interleaved[f * channels + channel];
      sum += v * v;
    }
    return frames ? std::sqrt(sum / double(frames)) : 0.0;
  }

  decoder::decoder(int channels, int streams, int coupled, const std::uint8_t *mapping): channels_(channels) {
    int error = 0;
    decoder_ = opus_multistream_decoder_create(48000, channels, streams, coupled, mapping, &error);
  }

  decoder::~decoder() {
    if (decoder_) {
      opus_multistream_decoder_destroy(decoder_);
    }
  }

  std::vector<float> decoder::decode(std::span<const std::uint8_t> packet) {
    std::vector<float> out(std::size_t(5760) * channels_);
    int frames = opus_multistream_decode_float(decoder_, packet.data(), opus_int32(packet.size()), out.data(), 5760, 0);
    if (frames < 0) {
      return {};
    }
    out.resize(std::size_t(frames) * channels_);
    return out;
  }

}  // namespace tone
