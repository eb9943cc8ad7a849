// The installers of the movie replacements and the VP8/VP9 start-up note.
#include "media/movie_replacements.h"

#include "core/config.h"
#include "core/log.h"
#include "core/title_profile.h"
#include "diag/run_summary.h"
#include "guest/hle_thunks.h"
#include "guest/module_loader.h"
#include "guest/sdk_replacements.h"
#include "kernel/host_sched_policy.h"
#include "media/video_decoder.h"

#include <dav1d/dav1d.h>

#include <mutex>

namespace zelk::media {
namespace {

// Registers the body and marks the symbol as preferred, then does the same for the alias when the
// row has one. Both names therefore reach the same host function.
void route(const HostFunctionRow& row) {
    register_hle_function(row.symbol, row.body);
    prefer_host_symbol(row.symbol);
    if (row.alias) {
        register_hle_function(row.alias, row.body);
        prefer_host_symbol(row.alias);
    }
}

} // namespace

void install_movie_hooks() {
    static std::once_flag once;
    // The early returns also complete the once flag, so the first call settles the choice for the
    // whole process.
    std::call_once(once, [] {
        // Added ahead of the branches, so the step is present at the run's end even when no movie
        // row is routed.
        add_run_end_step(join_movie_closes);
        if (title_profile().newer_model == 1) {
            log_message(
                LOG_INFO, "movie",
                "newer model: movie:: stays in subsdk0 (nn::movie demuxer, nn::codec decoders on the host); "
                "[media] movie is ignored");
            return;
        }
        // Only the exact text "off" is tested; any other value takes the host path, as the default
        // does.
        if (get_string("media", "movie", "mf") == "off") {
            log_message(LOG_WARN, "movie", "[media] movie = off: the lifted subsdk0 library handles movie::");
            return;
        }
        // Stored before the first route, so a routed function finds the configured values and not
        // the defaults.
        movie_options() = read_movie_options();
        size_t n = 0;
        const HostFunctionRow* rows = movie_rows(&n);
        for (size_t i = 0; i < n; ++i)
            route(rows[i]);
        log_message(LOG_INFO, "movie", "movie:: on FFmpeg: %zu imports routed to the host", n);
    });
}

void note_vp8_vp9_left_out() {
    static std::once_flag once;
    std::call_once(once, [] {
        const TitleProfile& p = title_profile();
        if (p.newer_model == 1 && p.av1_movies == 0)
            log_message(LOG_WARN, "vcodec",
                        "built without libvpx (ZELK_HAVE_LIBVPX): VP8/VP9 movies are left out");
    });
}

void install_video_decoder_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        const TitleProfile& p = title_profile();
        // Both conditions are needed: the newer model and a title with AV1 movies. Otherwise no
        // row is routed and the active flag is left as it was.
        if (p.newer_model != 1 || p.av1_movies == 0) return;
        bool priority_warning = false;
        VideoDecoderOptions o = read_video_decoder_options(kernel::hardware_threads(), &priority_warning);
        // The options keep only the resulting number, so the text is read from the configuration
        // again to quote it as written.
        if (priority_warning)
            log_message(LOG_WARN, "movie",
                        "[media] video_decoder_priority = %s is not above, highest or normal: above",
                        get_string("media", "video_decoder_priority", "above").c_str());
        video_decoder_options() = o;
        // dav1d 1.0 offers no thread hook: its threads are named after dav1d_open (av1_worker.cpp).
        size_t n = 0;
        const HostFunctionRow* rows = video_decoder_rows(&n);
        for (size_t i = 0; i < n; ++i)
            route(rows[i]);
        // Stored last with release order, so a thread that loads true with acquire order also sees
        // the options and the routes. The skip mode has the same routes and sets the flag too.
        video_decoder_hooks_active.store(true, std::memory_order_release);
        if (o.skip) {
            log_message(
                LOG_INFO, "movie",
                "[media] movies = skip: movie::VideoDecoder on the host ends every movie at its first packet "
                "(nothing decoded), %zu imports routed",
                kVideoDecoderImports);
            return;
        }
        // The frame delay printed is the derived one, since the setting may be 0, which names no
        // actual delay.
        log_message(LOG_INFO, "movie",
                    "movie::VideoDecoder on the host: AV1 through dav1d %s, %s (%d threads at %s priority, "
                    "frame delay "
                    "%d, %zu pictures ahead%s), %zu imports routed",
                    dav1d_version(), "x86-64 assembly", o.threads, priority_text(o.priority),
                    derived_frame_delay(o.threads, o.frame_delay), static_cast<size_t>(o.decode_ahead),
                    o.movie_clock ? ", movie_clock on" : "", kVideoDecoderImports);
    });
}

} // namespace zelk::media
