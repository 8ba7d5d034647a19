#include "audio/audio_context.h"

#include "foundation/config.h"
#include "foundation/logging.h"

namespace audio {

  int start_audio_control(audio_ctx_t &ctx) {
    ctx.sink_selected = std::make_unique<std::atomic_bool>(false);
    ctx.restore_sink = false;
    ctx.control = platf::create_audio_control();
    if (ctx.control) {
      if (auto record = ctx.control->sink_info()) {
        ctx.sink = std::move(*record);
        return 0;
      }
      ctx.control.reset();
    }
    BOOST_LOG(warning_log) << "There will be no audio";
    return 0;
  }

  void restore_sink_on_release(audio_ctx_t &ctx) {
    if (!ctx.restore_sink || !ctx.control) {
      return;
    }
    const auto &target = !ctx.sink.host_sink.empty() ? ctx.sink.host_sink : config::audio.audio_sink;
    if (!target.empty()) {
      ctx.control->set_default_sink(target);
    }
  }

  safe::refcounted_t<audio_ctx_t> &shared_audio_ctx() {
    static safe::refcounted_t<audio_ctx_t> holder(start_audio_control, restore_sink_on_release);
    return holder;
  }

  audio_ctx_ref_t acquire_audio_ctx() {
    return shared_audio_ctx().ref();
  }

  void release_audio_ctx(audio_ctx_ref_t &ref) {
    ref.reset();
  }

}  // namespace audio
