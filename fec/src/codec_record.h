#pragma once
// Creation and release are the same for every kernel variant.

#include "fec/fec.h"

namespace fec_detail {

  fec_codec *codec_create(std::int32_t data_shards, std::int32_t parity_shards);
  void codec_release(fec_codec *codec);

}  // namespace fec_detail
