// A small HTTP/1.1 server on 127.0.0.1 for the browser bridge. One thread
// reads every connection without blocking, so a client that sends its request
// slowly or without end holds nothing but its own socket: the request line,
// the head and the body are bounded and a whole request must arrive within a
// deadline. Only a request whose head the gate accepts has its body read and
// goes to a worker. Event streams are written by the same thread, so open
// streams never hold a worker. Every refusal closes the connection, and every
// answer is the last on its connection.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace tervalis {

struct HttpLimits {
    size_t request_line = 8 * 1024; // the longest address a page makes is far shorter
    size_t head_bytes = 64 * 1024;  // request line and every header line together
    size_t header_count = 64;
    size_t body_bytes = 16 * 1024 * 1024; // command arguments are small JSON
    int request_ms = 10'000;              // from the first byte to the end of the body
    size_t pending = 64; // connections without the token (sending, refused, or served files anyone may
                         // fetch); beyond, the oldest is dropped, so descriptors stay for the page
    size_t streams = 32;
    size_t workers = 4;
    size_t stream_backlog = 4 * 1024 * 1024; // unsent event bytes before a stream is dropped
};

struct HttpRequest {
    std::string method;
    std::string path;                                         // before '?', as sent
    std::string query;                                        // after '?'
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;

    // The first header of that (lower-case) name.
    const std::string* header(std::string_view name) const;
    // A query parameter, percent-decoded.
    std::optional<std::string> param(std::string_view name) const;
};

// An open event stream: frames pushed here are sent by the server's thread.
class HttpEventStream {
  public:
    // Frames beyond `backlog` unsent bytes end the stream: a client that does not
    // read, or a stream the server refused, never holds more.
    explicit HttpEventStream(size_t backlog = HttpLimits{}.stream_backlog) : backlog_(backlog) {}
    void push(std::string frame);
    void close();      // ends the stream after what is queued
    bool gone() const; // closed, refused, too far behind, or its client went away

  private:
    friend class LoopbackHttpServer;
    mutable std::mutex mutex_;
    std::deque<std::string> frames_;
    size_t queued_ = 0; // bytes in frames_
    size_t backlog_;
    bool closed_ = false;
    bool gone_ = false;
    std::function<void()> wake_;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    // Set by a handler: the body is this stream's frames, for as long as it is open.
    std::shared_ptr<HttpEventStream> stream;
};

// The gate's verdict on a request's head.
enum class Admission {
    Refused, // answered with the refusal, then closed
    Open,    // served, but counted with the clients that hold no token
    Trusted, // the page itself: outside the cap
};

class LoopbackHttpServer {
  public:
    // Runs on the server's thread once the head is in, before any body is read;
    // a refusal is answered with `refusal`.
    using Gate = std::function<Admission(const HttpRequest& head, HttpResponse& refusal)>;
    // Runs on a worker.
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

    LoopbackHttpServer(HttpLimits limits, Gate gate, Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Listens on 127.0.0.1 on a port the system picks; gives the port.
    Result<int> listen();
    void start();
    // Closes every connection and joins the workers: handlers must return.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The status line's reason for the codes the bridge sends.
std::string_view http_reason(int status);

} // namespace tervalis
