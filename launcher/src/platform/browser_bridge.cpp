#include "platform/browser_bridge.h"

#include <condition_variable>
#include <deque>
#include <optional>
#include <random>

#include "command_router.h"
#include "platform/loopback_http.h"
#include "startup.h"

namespace tervalis {

namespace {
constexpr const char* kBridgeStopping = "The launcher is stopping.";
constexpr const char* kBridgeNoAnswer = "The launcher did not answer in time.";
constexpr auto kCommandAnswerWait = std::chrono::seconds(60);
} // namespace

bool token_matches(const std::string& presented, const std::string& secret) {
    if (presented.size() != secret.size() || secret.empty()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < secret.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i] ^ secret[i]);
    return diff == 0;
}

std::string make_bridge_token() {
    std::random_device rd; // the system's random source
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        uint32_t word = rd();
        for (int j = 0; j < 8; ++j) {
            out.push_back(kHex[word & 15]);
            word >>= 4;
        }
    }
    return out;
}

namespace {

class ScriptedDialogs : public DialogFacility {
  public:
    std::optional<DialogChoice> pick(const DialogRequest& request) override {
        std::lock_guard lock(mutex_);
        ojson shown;
        shown["folder"] = request.folder;
        shown["title"] = request.title;
        shown["start"] = request.start ? ojson(*request.start) : ojson(nullptr);
        ojson filters = ojson::array();
        for (const FileFilter& f : request.filters)
            filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
        shown["filters"] = std::move(filters);
        shown_.push_back(std::move(shown));
        if (answers_.empty()) return std::nullopt; // nothing scripted: the player cancelled
        const ojson answer = answers_.front();
        answers_.pop_front();
        if (!answer.is_string()) return std::nullopt;
        const std::string text = answer.get<std::string>();
        if (text.find("://") != std::string::npos) return DialogChoice{std::nullopt}; // not a local path
        return DialogChoice{text};
    }
    void add_answers(const ojson& list) {
        std::lock_guard lock(mutex_);
        for (const ojson& a : list)
            answers_.push_back(a);
    }
    ojson shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    std::mutex mutex_;
    std::deque<ojson> answers_;
    ojson shown_ = ojson::array();
};

// The answer to one bridged command; filled once, by the command or, when
// the command is dropped unrun or the bridge stops, by the bridge.
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable filled;
    std::optional<Answer> answer;

    void set(Answer a) {
        {
            std::lock_guard lock(mutex);
            if (answer) return;
            answer = std::move(a);
        }
        filled.notify_all();
    }
};

// Travels with a command posted to the main thread: if the job is dropped
// without running (the queue stopped), the waiting request is answered.
struct UnrunGuard {
    std::shared_ptr<AnswerSlot> slot;
    bool ran = false;
    explicit UnrunGuard(std::shared_ptr<AnswerSlot> s) : slot(std::move(s)) {}
    UnrunGuard(const UnrunGuard&) = delete;
    ~UnrunGuard() {
        if (!ran) slot->set(Answer::error(kBridgeStopping));
    }
};

void set_json(HttpResponse& res, int status, std::string body) {
    res.status = status;
    res.content_type = "application/json";
    res.body = std::move(body);
}

bool is_document(const std::string& path) {
    return path == "/" || path == "/index.html";
}

} // namespace

struct BrowserBridge::Impl {
    App& app;
    std::function<void(std::function<void()>)> run_on_main;
    bool test_hooks;
    std::string token = make_bridge_token();
    int port = 0;
    ScriptedDialogs dialogs;
    int listener = 0;
    std::mutex mutex; // guards streams, waiting, stopping
    std::condition_variable stop_wake;
    std::vector<std::shared_ptr<HttpEventStream>> streams;
    std::vector<std::shared_ptr<AnswerSlot>> waiting;
    bool stopping = false;
    LoopbackHttpServer server;

    Impl(App& a, std::function<void(std::function<void()>)> r, bool hooks)
        : app(a), run_on_main(std::move(r)), test_hooks(hooks),
          server(
              HttpLimits{},
              [this](const HttpRequest& req, HttpResponse& refusal) { return admit(req, refusal); },
              [this](const HttpRequest& req, HttpResponse& res) { route(req, res); }) {}

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    bool header_is(const HttpRequest& req, const char* name, const std::string& want) const {
        const std::string* v = req.header(name);
        return v && *v == want;
    }

    // Decided on the head alone, before any body is read. The token travels in
    // the header; only the page's address and the event stream (which a browser
    // opens without custom headers) carry it in the query. Never a cookie:
    // cookies ignore ports, so every other server on 127.0.0.1 would see it.
    Admission admit(const HttpRequest& req, HttpResponse&) const {
        if (!header_is(req, "host", "127.0.0.1:" + std::to_string(port))) return Admission::Refused;
        if (req.header("origin") && !header_is(req, "origin", origin())) return Admission::Refused;
        const std::string* header = req.header("x-tervalis-token");
        if (header && token_matches(*header, token)) return Admission::Trusted;
        const bool query_allowed = req.method == "GET" && (req.path == "/events" || is_document(req.path));
        if (query_allowed) {
            const auto presented = req.param("token");
            if (presented && token_matches(*presented, token)) return Admission::Trusted;
        }
        // The page's scripts, styles and images are the same for everyone, but
        // whoever fetches them without the token counts against the cap of
        // such clients: a flood of them must not take the page's descriptors.
        const bool open = req.method == "GET" && !is_document(req.path) && req.path != "/events" &&
                          !req.path.starts_with("/test/") && !req.path.starts_with("/cmd/");
        return open ? Admission::Open : Admission::Refused;
    }

    void broadcast(const std::string& name, const std::string& payload) {
        const std::string frame = "event: " + name + "\ndata: " + payload + "\n\n";
        std::lock_guard lock(mutex);
        std::erase_if(streams, [](const auto& s) { return s->gone(); });
        for (const auto& s : streams)
            s->push(frame);
    }

    void answer_command(const std::string& name, const HttpRequest& req, HttpResponse& res) {
        ojson args = ojson::object();
        if (!req.body.empty()) {
            auto parsed = parse_json_marking_repeats(req.body);
            if (!parsed)
                return set_json(res, 400, compact_json("The arguments are not JSON: " + parsed.error()));
            args = std::move(parsed.value());
        }
        auto slot = std::make_shared<AnswerSlot>();
        {
            std::lock_guard lock(mutex);
            if (stopping) return set_json(res, 503, compact_json(kBridgeStopping));
            waiting.push_back(slot);
        }
        // Inline commands run on the shell's main thread, like the window's calls.
        auto guard = std::make_shared<UnrunGuard>(slot);
        run_on_main([this, name, args = std::move(args), guard]() mutable {
            guard->ran = true;
            const auto slot = guard->slot;
            const bool handled =
                invoke_handler(app, name, std::move(args), [slot](Answer a) { slot->set(std::move(a)); });
            if (!handled) slot->set(Answer::error(command_not_found(name)));
        });
        guard.reset();
        std::optional<Answer> got;
        {
            std::unique_lock lock(slot->mutex);
            // A bound, so no request waits for ever on a command that never answers.
            slot->filled.wait_for(lock, kCommandAnswerWait, [&] { return slot->answer.has_value(); });
            got = std::move(slot->answer); // the slot is dropped next; a layout answer is megabytes
        }
        {
            std::lock_guard lock(mutex);
            std::erase(waiting, slot);
        }
        if (!got) return set_json(res, 503, compact_json(kBridgeNoAnswer));
        switch (got->kind) {
        case Answer::Kind::Json:
            return set_json(res, 200, got->body);
        case Answer::Kind::Bytes:
            res.content_type = "application/octet-stream";
            res.body = std::move(got->body);
            return;
        case Answer::Kind::Error:
            return set_json(res, got->http_status, compact_json(got->body));
        }
    }

    void open_events(HttpResponse& res) {
        auto stream = std::make_shared<HttpEventStream>();
        // A page that joins late sees the game's state at once.
        stream->push("event: game-status\ndata: " + game_status_json(app.play.get()) + "\n\n");
        {
            std::lock_guard lock(mutex);
            if (stopping) return set_json(res, 503, compact_json(kBridgeStopping));
            streams.push_back(stream);
        }
        res.content_type = "text/event-stream";
        res.headers.emplace_back("Cache-Control", "no-store");
        res.stream = std::move(stream);
    }

    void route(const HttpRequest& req, HttpResponse& res) {
        res.headers.emplace_back("X-Content-Type-Options", "nosniff");
        if (req.method == "POST" && req.path.starts_with("/cmd/") &&
            req.path.find('/', 5) == std::string::npos)
            return answer_command(req.path.substr(5), req, res);
        if (req.method == "GET" && req.path == "/events") return open_events(res);
        if (test_hooks && req.path == "/test/pickers") return test_pickers(req, res);
        if (req.method != "GET") {
            res.status = 404;
            res.body = "not found\n";
            return;
        }
        ServedFile file = serve_asset(req.path);
        res.status = file.status;
        res.headers.emplace_back("Content-Security-Policy", content_security_policy(origin()));
        res.content_type = file.content_type;
        res.body = std::move(file.body);
    }

    // Test-only: scripts the pickers' answers and shows what they were asked.
    void test_pickers(const HttpRequest& req, HttpResponse& res) {
        if (req.method == "GET") return set_json(res, 200, compact_json(dialogs.shown()));
        auto list = parse_json_marking_repeats(req.body);
        if (!list || !list->is_array()) {
            res.status = 400;
            res.body = "a JSON list of answers (text or null) is wanted\n";
            return;
        }
        dialogs.add_answers(list.value());
        set_json(res, 200, "null");
    }
};

BrowserBridge::BrowserBridge(App& app, std::function<void(std::function<void()>)> run_on_main,
                             bool test_hooks)
    : impl_(std::make_unique<Impl>(app, std::move(run_on_main), test_hooks)) {}

BrowserBridge::~BrowserBridge() {
    stop();
}

Status BrowserBridge::start() {
    const auto port = impl_->server.listen();
    if (!port) return Status::failure("The browser bridge could not listen on 127.0.0.1.");
    impl_->port = port.value();
    impl_->listener =
        impl_->app.events.listen([impl = impl_.get()](const std::string& name, const std::string& payload) {
            impl->broadcast(name, payload);
        });
    impl_->server.start();
    started_ = true;
    return {};
}

void BrowserBridge::stop() {
    if (!started_) return;
    started_ = false;
    impl_->app.events.unlisten(impl_->listener);
    {
        // Every request still waiting for a command is answered now, so the
        // server's workers can be joined whatever the main thread is doing.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (const auto& slot : impl_->waiting)
            slot->set(Answer::error(kBridgeStopping));
        for (const auto& s : impl_->streams)
            s->close();
    }
    impl_->server.stop();
}

int BrowserBridge::port() const {
    return impl_->port;
}
std::string BrowserBridge::origin() const {
    return impl_->origin();
}
const std::string& BrowserBridge::token() const {
    return impl_->token;
}
std::string BrowserBridge::page_url() const {
    return origin() + "/?token=" + impl_->token;
}
DialogFacility& BrowserBridge::scripted_dialogs() {
    return impl_->dialogs;
}

} // namespace tervalis
