#pragma once
// The audio context shared by every stream: the sound-server control and its
// virtual sinks live while any stream wants audio, and the host's default sink
// is put back when the last one leaves.

#include "foundation/refcounted.h"
#include "platform/audio.h"

#include <atomic>
#include <memory>

namespace audio {

  struct audio_ctx_t {
    // False after each start; the first stream to run sets it and chooses the sink.
    std::unique_ptr<std::atomic_bool> sink_selected;
    // Empty when no control could be made or its sink listing failed.
    std::unique_ptr<platf::audio_control_t> control;
    // A stream switched the default sink away from sink.host_sink.
    bool restore_sink = false;
    platf::sink_record sink;
  };

  using audio_ctx_ref_t = safe::refcounted_t<audio_ctx_t>::handle_t;

  // Start function: always 0, with or without a control.
  int start_audio_control(audio_ctx_t &ctx);
  // Stop function: runs while the control and its sinks still exist.
  void restore_sink_on_release(audio_ctx_t &ctx);

  // The process-wide holder, made on first use.
  safe::refcounted_t<audio_ctx_t> &shared_audio_ctx();

  // Empty when the start function failed.
  audio_ctx_ref_t acquire_audio_ctx();
  // The last release restores the default sink, then drops the control and its sinks.
  void release_audio_ctx(audio_ctx_ref_t &ref);

}  // namespace audio
