/*
 * Runs the software-keyboard applet for the game and hands the resulting text back as a storage
 * object. Start puts run_applet on a detached thread; it gathers the hook, the configured text and
 * the prompt switch, lets swkbd_answer choose a text, packs it with swkbd_output and queues it for
 * PopOutData. The command handlers and that thread share one AccessorState, whose mutex guards the
 * queue and the started flag. The output must be queued before the state-changed event fires,
 * because a game woken by that event may pop at once.
 */
#include "services/am/swkbd_applet.h"

#include <atomic>

#include "core/config.h"
#include "core/log.h"
#include "guest/title_info.h"
#include "ipc/service_helpers.h"
#include "kernel/handle_table.h"
#include "services/am/am_storage.h"
#include "services/am/applet_service.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::services {

namespace {

// Guards g_ask, which set_keyboard_ask may replace while an applet thread is reading it.
std::mutex g_ask_mutex;
KeyboardAsk g_ask;

// UTF-8 to code points; a broken sequence becomes U+FFFD.
std::u32string decode_utf8(const std::string& text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        const auto b = uint8_t(text[i]);
        // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
        // stray continuation byte such as 0x80 matches no case and gives 0.
        const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + size_t(n) > text.size()) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        // Strips the length bits from the lead byte: for n = 2 the mask is 0x1F, so 0xC3 leaves 3,
        // and a following 0xA9 makes (3 << 6) | 0x29 = 0xE9.
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        bool ok = true;
        for (int k = 1; k < n; ++k) {
            const auto next = uint8_t(text[i + size_t(k)]);
            ok &= (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        out += ok ? c : U'\uFFFD';
        // A bad sequence advances by one byte, so a valid character that begins inside it is still
        // decoded.
        i += ok ? size_t(n) : 1;
    }
    return out;
}

std::string encode_utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Held by shared_ptr in the handlers and in the applet thread, so it lives until the last of them
// lets go, even if the game closes the accessor while the question is open.
struct AccessorState {
    std::mutex mutex;
    uint32_t applet_id = 0;
    std::deque<ipc::ServicePtr> out_data;
    std::shared_ptr<kernel::EventState> state_changed = kernel::make_event_state(false);
    std::shared_ptr<kernel::EventState> pop_out_ready = kernel::make_event_state(false);
    bool started = false;
};

void run_applet(const std::shared_ptr<AccessorState>& state) {
    if (state->applet_id == kAppletIdSoftwareKeyboard) {
        KeyboardQuestion question;
        question.title = title_info().name;
        KeyboardAsk ask;
        {
            std::lock_guard<std::mutex> lock(g_ask_mutex);
            // Copied out so that the lock is not held while the hook blocks on the player.
            ask = g_ask;
        }
        const std::string configured = get_string("applet", "swkbd_text", "");
        const SwkbdAnswer answer = swkbd_answer(question, swkbd_prompt_on(), configured, ask);
        if (answer.accepted)
            log_message(LOG_INFO, "am", "swkbd: answering \"%s\"%s", answer.text.c_str(),
                        configured.empty() ? "" : " (from [applet] swkbd_text)");
        else
            log_message(LOG_INFO, "am", "swkbd: cancelled");
        // Taken once the answer is known: holding it during the question would block PopOutData
        // for as long as the player types.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->out_data.push_back(make_am_storage(make_am_buffer(swkbd_output(answer))));
        kernel::signal_event_state(state->pop_out_ready);
    }
    // Fires for other applet ids too, which so complete at once with nothing queued; PopOutData
    // then returns kAmResultNoMessages.
    kernel::signal_event_state(state->state_changed);
}

void setup_accessor(ipc::Service& s, const std::shared_ptr<AccessorState>& state) {
    s.add(0, "GetAppletStateChangedEvent", [state](ipc::Request&, ipc::Response& out) {
        out.copy_handles.push_back(kernel::new_event_handle(state->state_changed));
        return 0u;
    });
    s.add(1, "IsCompleted", [state](ipc::Request&, ipc::Response& out) {
        out.push_u8(state->state_changed->signalled.load() ? 1 : 0);
        return 0u;
    });
    s.add(10, "Start", [state](ipc::Request&, ipc::Response&) {
        std::lock_guard<std::mutex> lock(state->mutex);
        // A repeated Start succeeds without a second question; the flag is not reset, so one
        // accessor runs its applet once.
        if (state->started) return 0u;
        state->started = true;
        // The question blocks until the player answers: it runs on a thread of its own, which
        // holds the state for as long as it runs.
        std::thread([state] { run_applet(state); }).detach();
        return 0u;
    });
    s.add(30, "GetResult", [](ipc::Request&, ipc::Response&) { return 0u; });
    s.add(100, "PushInData", ipc::ignored("PushInData", 0));
    s.add(101, "PopOutData", [state](ipc::Request&, ipc::Response& out) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->out_data.empty()) return kAmResultNoMessages;
        out.push_object(state->out_data.front());
        state->out_data.pop_front();
        // Cleared under the mutex that run_applet holds while it pushes and signals, so the signal
        // of a newly queued storage cannot be lost here.
        if (state->out_data.empty()) state->pop_out_ready->signalled.store(0);
        return 0u;
    });
    s.add(105, "GetPopOutDataEvent", [state](ipc::Request&, ipc::Response& out) {
        out.copy_handles.push_back(kernel::new_event_handle(state->pop_out_ready));
        return 0u;
    });
}

} // namespace

void set_keyboard_ask(KeyboardAsk ask) {
    std::lock_guard<std::mutex> lock(g_ask_mutex);
    g_ask = std::move(ask);
}

namespace {
std::atomic<int> g_swkbd_prompt{-1}; // -1: not set by play mode
}

bool set_swkbd_prompt(bool on) {
    // An earlier value of -1 (not set) is reported as false, the same as an explicit off.
    return g_swkbd_prompt.exchange(on ? 1 : 0) == 1;
}

bool swkbd_prompt_on() {
    int v = g_swkbd_prompt.load();
    return v < 0 ? get_bool("applet", "swkbd_prompt", false) : v == 1;
}

SwkbdAnswer swkbd_answer(const KeyboardQuestion& question, bool prompt, const std::string& configured_text,
                         const KeyboardAsk& ask) {
    SwkbdAnswer answer;
    // Configured text wins even when the prompt is on, so the hook is not called then.
    if (!configured_text.empty()) {
        answer = {true, configured_text};
    } else if (prompt) {
        std::string text;
        answer.accepted = ask && ask(question, text);
        answer.text = answer.accepted ? text : "";
    } else {
        answer = {true, question.initial_text.empty() ? "Player" : question.initial_text};
    }
    // Zero or an oversized limit means the full 500.
    const uint32_t max = question.max_length == 0 || question.max_length > kSwkbdMaxLength
                             ? kSwkbdMaxLength
                             : question.max_length;
    // Cutting happens on code points so that no multi-byte character is split; the round trip also
    // turns malformed bytes into U+FFFD.
    std::u32string points = decode_utf8(answer.text);
    if (points.size() > max) points.resize(max);
    answer.text = encode_utf8(points);
    return answer;
}

std::vector<uint8_t> swkbd_output(const SwkbdAnswer& answer) {
    std::vector<uint8_t> out(kSwkbdOutputSize, 0);
    const uint32_t result = answer.accepted ? 0 : 1;
    std::memcpy(out.data(), &result, 4);
    size_t at = 4;
    for (char32_t c : decode_utf8(answer.text)) {
        char16_t units[2];
        int n = 1;
        if (c >= 0x10000) {
            // Surrogate pair for a character beyond 16 bits: U+1F600 less 0x10000 is 0xF600, whose
            // upper part 0x3D gives 0xD83D and whose low ten bits 0x200 give 0xDE00.
            units[0] = char16_t(0xD800 + ((c - 0x10000) >> 10));
            units[1] = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
            n = 2;
        } else {
            units[0] = char16_t(c);
        }
        // A pair is written whole or not at all. Even 500 characters that all need pairs end at
        // byte 4 + 2000 = 2004, within the limit of 2008 - 2 = 2006.
        if (at + 2 * size_t(n) > out.size() - 2) break; // keep a terminating zero
        std::memcpy(out.data() + at, units, 2 * size_t(n));
        at += 2 * size_t(n);
    }
    return out;
}

ipc::ServicePtr make_library_applet_accessor(uint32_t applet_id) {
    auto state = std::make_shared<AccessorState>();
    state->applet_id = applet_id;
    return ipc::make_service("nn::am::service::ILibraryAppletAccessor",
                             [state](ipc::Service& s) { setup_accessor(s, state); });
}

} // namespace zelk::services
