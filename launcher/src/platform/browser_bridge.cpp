#include "platform/browser_bridge.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <random>

#include "command_router.h"
#include "startup.h"

namespace tervalis {

bool token_matches(const std::string& presented, const std::string& secret) {
  if (presented.size() != secret.size() || secret.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(presented[i] ^ secret[i]);
  return diff == 0;
}

std::string make_bridge_token() {
  std::random_device rd;  // the system's random source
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

constexpr const char* kCookie = "tervalis_token";

class ScriptedDialogs : public DialogFacility {
 public:
  std::optional<DialogChoice> pick(const DialogRequest& request) override {
    std::lock_guard lock(mutex_);
    ojson shown;
    shown["folder"] = request.folder;
    shown["title"] = request.title;
    shown["start"] = request.start ? ojson(*request.start) : ojson(nullptr);
    ojson filters = ojson::array();
    for (const FileFilter& f : request.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    shown["filters"] = std::move(filters);
    shown_.push_back(std::move(shown));
    if (answers_.empty()) return std::nullopt;  // nothing scripted: the player cancelled
    const ojson answer = answers_.front();
    answers_.pop_front();
    if (!answer.is_string()) return std::nullopt;
    const std::string text = answer.get<std::string>();
    if (text.find("://") != std::string::npos) return DialogChoice{std::nullopt};  // not a local path
    return DialogChoice{text};
  }
  void add_answers(const ojson& list) {
    std::lock_guard lock(mutex_);
    for (const ojson& a : list) answers_.push_back(a);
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

// One open event stream: events queue here until its connection thread sends them.
struct EventStream {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> frames;
  bool closed = false;
};

std::string cookie_token(const httplib::Request& req) {
  const std::string cookies = req.get_header_value("Cookie");
  const std::string key = std::string(kCookie) + "=";
  size_t pos = 0;
  while ((pos = cookies.find(key, pos)) != std::string::npos) {
    if (pos == 0 || cookies[pos - 1] == ' ' || cookies[pos - 1] == ';') {
      const size_t start = pos + key.size();
      const size_t end = cookies.find(';', start);
      return cookies.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    pos += key.size();
  }
  return {};
}

}  // namespace

struct BrowserBridge::Impl {
  App& app;
  std::function<void(std::function<void()>)> run_on_main;
  httplib::Server server;
  std::thread thread;
  std::string token = make_bridge_token();
  int port = 0;
  ScriptedDialogs dialogs;
  int listener = 0;
  std::mutex streams_mutex;
  std::vector<std::shared_ptr<EventStream>> streams;
  bool stopping = false;

  Impl(App& a, std::function<void(std::function<void()>)> r) : app(a), run_on_main(std::move(r)) {}

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  bool authorised(const httplib::Request& req) const {
    if (req.get_header_value("Host") != "127.0.0.1:" + std::to_string(port)) return false;
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) return false;
    if (token_matches(req.get_header_value("X-Tervalis-Token"), token)) return true;
    if (token_matches(cookie_token(req), token)) return true;
    return req.has_param("token") && token_matches(req.get_param_value("token"), token);
  }

  void broadcast(const std::string& name, const std::string& payload) {
    const std::string frame = "event: " + name + "\ndata: " + payload + "\n\n";
    std::lock_guard lock(streams_mutex);
    for (const auto& s : streams) {
      std::lock_guard slock(s->mutex);
      s->frames.push_back(frame);
      s->wake.notify_one();
    }
  }

  void answer_command(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    ojson args = ojson::object();
    if (!req.body.empty()) {
      auto parsed = parse_json_marking_repeats(req.body);
      if (!parsed) {
        res.status = 400;
        res.set_content(compact_json("The arguments are not JSON: " + parsed.error()), "application/json");
        return;
      }
      args = std::move(parsed.value());
    }
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    // Inline commands run on the shell's main thread, like the window's calls.
    run_on_main([this, name, args = std::move(args), promise]() mutable {
      auto once = std::make_shared<std::once_flag>();
      const bool handled = invoke_handler(app, name, std::move(args), [promise, once](Answer a) {
        std::call_once(*once, [&] { promise->set_value(std::move(a)); });
      });
      if (!handled) promise->set_value(Answer::error(command_not_found(name)));
    });
    const Answer a = answered.get();
    switch (a.kind) {
      case Answer::Kind::Json: res.set_content(a.body, "application/json"); break;
      case Answer::Kind::Bytes: res.set_content(a.body, "application/octet-stream"); break;
      case Answer::Kind::Error:
        res.status = 400;
        res.set_content(compact_json(a.body), "application/json");
        break;
    }
  }

  void open_events(httplib::Response& res) {
    auto stream = std::make_shared<EventStream>();
    // A page that joins late sees the game's state at once.
    stream->frames.push_back("event: game-status\ndata: " + game_status_json(app.play.get()) + "\n\n");
    {
      std::lock_guard lock(streams_mutex);
      if (stopping) return;
      streams.push_back(stream);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(stream->mutex);
          stream->wake.wait_for(lock, std::chrono::seconds(15),
                                [&] { return stream->closed || !stream->frames.empty(); });
          if (stream->closed) {
            sink.done();
            return false;
          }
          if (stream->frames.empty()) stream->frames.push_back(": keep-alive\n\n");
          while (!stream->frames.empty()) {
            const std::string frame = std::move(stream->frames.front());
            stream->frames.pop_front();
            lock.unlock();
            if (!sink.write(frame.data(), frame.size())) return false;
            lock.lock();
          }
          return true;
        },
        [this, stream](bool) {
          std::lock_guard lock(streams_mutex);
          std::erase(streams, stream);
        });
  }

  void routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (authorised(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("forbidden\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
    });
    server.Post(R"(/cmd/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
      answer_command(req, res);
    });
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) { open_events(res); });
    server.Post("/test/pickers", [this](const httplib::Request& req, httplib::Response& res) {
      auto list = parse_json_marking_repeats(req.body);
      if (!list || !list->is_array()) {
        res.status = 400;
        res.set_content("a JSON list of answers (text or null) is wanted\n", "text/plain");
        return;
      }
      dialogs.add_answers(list.value());
      res.set_content("null", "application/json");
    });
    server.Get("/test/pickers", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(compact_json(dialogs.shown()), "application/json");
    });
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ServedFile file = serve_asset(req.path);
      res.status = file.status;
      res.set_header("Content-Security-Policy", content_security_policy(origin()));
      if (req.has_param("token")) {
        // Keeps the page's later requests (scripts, the event stream) authorised.
        res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      }
      res.set_content(std::move(file.body), file.content_type);
    });
  }
};

BrowserBridge::BrowserBridge(App& app, std::function<void(std::function<void()>)> run_on_main)
    : impl_(std::make_unique<Impl>(app, std::move(run_on_main))) {}

BrowserBridge::~BrowserBridge() { stop(); }

Status BrowserBridge::start() {
  impl_->routes();
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return Status::failure("The browser bridge could not listen on 127.0.0.1.");
  impl_->listener = impl_->app.events.listen(
      [impl = impl_.get()](const std::string& name, const std::string& payload) { impl->broadcast(name, payload); });
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  return {};
}

void BrowserBridge::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->app.events.unlisten(impl_->listener);
  {
    std::lock_guard lock(impl_->streams_mutex);
    impl_->stopping = true;
    for (const auto& s : impl_->streams) {
      std::lock_guard slock(s->mutex);
      s->closed = true;
      s->wake.notify_all();
    }
  }
  impl_->server.stop();
  impl_->thread.join();
}

int BrowserBridge::port() const { return impl_->port; }
std::string BrowserBridge::origin() const { return impl_->origin(); }
const std::string& BrowserBridge::token() const { return impl_->token; }
std::string BrowserBridge::page_url() const { return origin() + "/?token=" + impl_->token; }
DialogFacility& BrowserBridge::scripted_dialogs() { return impl_->dialogs; }

}  // namespace tervalis
