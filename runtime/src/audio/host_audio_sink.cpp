// The choice of the one process-wide host sink and its accessors. The slot is filled once and
// never replaced while the process runs.
#include "audio/audio_sink.h"
#include "audio/pulse_sink.h"
#include "audio/sink_binding.h"
#include "audio/sink_stats.h"

#include "core/config.h"
#include "core/log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace zelk::audio {
namespace {

// The mutex guards the pointer only. Callers copy the shared pointer out and use the sink after
// unlocking.
struct SinkSlot {
    std::mutex mutex;
    AudioSinkPtr sink;
};
// Never destroyed: a sink torn down by static destructors would log after the log ended. The
// end of the run closes it instead (shut_down_host_audio).
SinkSlot& slot() {
    static SinkSlot* s = new SinkSlot;
    return *s;
}

// "auto", "pulse" and "xaudio2" (kept so that an INI moves between platforms) ask for the device.
AudioSinkPtr make_device_sink() {
    AudioSinkPtr sink = make_pulse_sink();
    if (!sink) {
        log_message(LOG_WARN, "audio", "PulseAudio is not available: using the null sink (no sound)");
        return nullptr;
    }
    // This open is a probe at 48000 Hz stereo. A sink that passes is closed again and handed back
    // closed, so whoever plays through it must open it in its own format.
    if (sink->open(48000, 2)) {
        sink->close();
        return sink;
    }
    // Asked only after the failed open, to tell an unreachable server from a server that has no
    // usable output. Both cases return null, which choose_sink turns into the null sink.
    if (!pulse_server_answered(*sink))
        log_message(LOG_WARN, "audio", "PulseAudio is not available: using the null sink (no sound)");
    else
        log_message(LOG_WARN, "audio",
                    "PulseAudio cannot open an output device: using the null sink (no sound)");
    return nullptr;
}

// Runs with the slot's mutex held by host_audio_sink. That mutex is not recursive, so nothing
// called from here may go back through host_audio_sink or current_host_sink, or the thread would
// deadlock.
AudioSinkPtr choose_sink() {
    const std::string kind = get_string("audio", "sink", "auto");
    AudioSinkPtr sink;
    if (kind == "paced")
        sink = make_paced_sink(get_double("audio", "paced_ppm", 0));
    else if (kind == "auto" || kind == "pulse" || kind == "xaudio2")
        sink = make_device_sink();
    else if (kind != "null")
        log_message(
            LOG_WARN, "audio",
            "[audio] sink = %s is not a sink name (auto, pulse, xaudio2, paced, null): using the null sink",
            kind.c_str());
    // Catches the "null" setting, an unknown name and a failed device alike, so the code below has
    // a sink to wrap.
    if (!sink) sink = make_null_sink();
    const std::string dump = get_string("audio", "wav_dump", "");
    // The tee goes on last, around whichever sink was chosen, so a dump can be made even when the
    // null sink discards the sound.
    if (!dump.empty()) sink = make_wav_tee_sink(std::move(sink), dump);
    return sink;
}

} // namespace

AudioSinkPtr host_audio_sink() {
    AudioSinkPtr sink;
    {
        std::lock_guard<std::mutex> lock(slot().mutex);
        if (slot().sink) return slot().sink;
        // Choosing under the lock keeps two first callers from each making a sink; the second
        // waits, then gets the first one's.
        slot().sink = choose_sink();
        sink = slot().sink;
        log_message(LOG_INFO, "audio", "host audio sink: %s", sink->name());
    }
    // Called after the lock is released, so work started here can take the slot's mutex. Only the
    // call that filled the slot gets this far.
    start_sink_stats_once();
    return sink;
}

bool install_host_audio_sink(AudioSinkPtr sink) {
    {
        std::lock_guard<std::mutex> lock(slot().mutex);
        // Null is refused too, because an empty pointer is what marks the slot as free.
        if (slot().sink || !sink) return false;
        slot().sink = std::move(sink);
    }
    start_sink_stats_once();
    return true;
}

void shut_down_host_audio() {
    // Statistics stop before the sink closes, so that the closing line comes last.
    stop_sink_stats();
    sink_binding().close();
}

AudioSinkPtr current_host_sink() {
    std::lock_guard<std::mutex> lock(slot().mutex);
    return slot().sink;
}

AudioSinkStats current_sink_stats() {
    AudioSinkStats s;
    if (AudioSinkPtr sink = current_host_sink()) sink->stats(s);
    return s;
}

std::string current_sink_stats_line() {
    AudioSinkPtr sink = current_host_sink();
    if (!sink) return "no audio sink";
    AudioSinkStats s;
    sink->stats(s);
    return format_sink_stats(sink->name(), s);
}

std::string format_sink_stats(const char* name, const AudioSinkStats& s) {
    char text[256];
    std::snprintf(
        text, sizeof text,
        "sink %s: written %llu, accepted %llu, dropped %llu, underruns %llu, queued peak %u buffers, queue "
        "%u..%u frames",
        name ? name : "?", static_cast<unsigned long long>(s.frames_written),
        static_cast<unsigned long long>(s.frames_accepted), static_cast<unsigned long long>(s.frames_dropped),
        static_cast<unsigned long long>(s.underruns), s.queued_buffers_peak, s.queued_frames_low,
        s.queued_frames_peak);
    return text;
}

} // namespace zelk::audio
