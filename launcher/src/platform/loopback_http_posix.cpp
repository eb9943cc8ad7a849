#include "platform/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

namespace tervalis {
namespace {

using Clock = std::chrono::steady_clock;

// How long a stream may stay silent before a keep-alive line is sent on it.
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kLinger = std::chrono::seconds(2); // reading what a refused client still sends
// Also serves as a mark: setting lingered to this value makes the loop close the connection on its
// next round.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr size_t kChunk = 16 * 1024;
// How long the listener is left out of the poll when descriptors have run out and no connection
// could be dropped.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kAcceptsPerRound = 16;

// Changes ASCII letters only, so the result does not depend on the locale. HttpRequest::header
// compares exactly and relies on names having passed through here.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The value of a hex digit, or -1 for any other character, which percent_decode uses as its test.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes once, from left to right, and keeps a malformed escape as it stands: "a%20b+c" gives "a
// b c", "%zz" stays "%zz", and "%2526" gives "%26".
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A request goes from Head, through Body when part of its body is still to come, to Working, then
// to Writing or Stream. A refusal or a timeout jumps straight to Writing. A finished answer goes
// on to Lingering, where input is read and thrown away until the connection is closed.
enum class Phase { Head, Body, Working, Writing, Lingering, Stream };

// The state of one client, touched by the loop thread alone. Workers get the request moved out of
// it and know the connection only by its id.
struct Connection {
    int fd = -1;
    Phase phase = Phase::Head;
    // Its meaning follows the phase: the request must have arrived, the answer must be sent, or
    // lingering ends. It is not checked in Working and Stream.
    Clock::time_point deadline;
    std::string in;
    HttpRequest request;
    size_t body_wanted = 0;
    // Bytes up to `sent` have gone out already. It is cleared only once all of it is sent, so an
    // empty string means that nothing is waiting.
    std::string out;
    size_t sent = 0;
    size_t lingered = 0;
    std::shared_ptr<HttpEventStream> stream;
    Clock::time_point last_write;
    bool trusted = false; // the gate found the token: outside the cap
};

// Without a length no Content-Length is written, and the client takes the closing of the
// connection as the end of the body. Event streams need this, as their size is not known
// beforehand.
std::string response_head(const HttpResponse& r, std::optional<size_t> length) {
    std::string head =
        "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(http_reason(r.status)) + "\r\n";
    head += "Content-Type: " + r.content_type + "\r\n";
    for (const auto& [name, value] : r.headers)
        head += name + ": " + value + "\r\n";
    if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

HttpResponse plain(int status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    return r;
}

} // namespace

// A status missing from the table is still sent, with "Unknown" as its reason, so a new code wants
// a row here.
std::string_view http_reason(int status) {
    struct Row {
        int status;
        std::string_view reason;
    };
    static constexpr Row kReasons[] = {
        {200, "OK"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {408, "Request Timeout"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
    };
    for (const Row& row : kReasons)
        if (row.status == status) return row.reason;
    return "Unknown";
}

const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

// Splits at '&' and '=' before decoding, so an encoded "%26" stays inside its value. The first
// match wins: in "a=1&b&a=3", a gives "1" and b, which has no '=', gives an empty string. Only a
// name that does not occur gives none.
std::optional<std::string> HttpRequest::param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Called from any thread. Frames pushed before the server has taken the stream simply wait in the
// queue, since wake_ is still empty then.
void HttpEventStream::push(std::string frame) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || gone_) return;
        if (queued_ + frame.size() > backlog_) {
            gone_ = true;
            frames_.clear();
            queued_ = 0;
        } else {
            queued_ += frame.size();
            frames_.push_back(std::move(frame));
        }
        // Copied under the lock because close_connection may clear wake_ meanwhile, and called
        // after the lock is released so that the woken loop does not have to wait for it.
        wake = wake_;
    }
    if (wake) wake();
}

// Keeps the queued frames: pump_stream still sends them and finishes the connection once nothing
// is left. From here on push ignores new frames and gone() is true.
void HttpEventStream::close() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        wake = wake_;
    }
    if (wake) wake();
}

bool HttpEventStream::gone() const {
    std::lock_guard lock(mutex_);
    return gone_ || closed_;
}

struct LoopbackHttpServer::Impl {
    HttpLimits limits;
    Gate gate;
    Handler handler;
    int listener = -1;
    // An eventfd that workers, streams and stop() write to so that the loop leaves its poll.
    int wake_fd = -1;
    std::thread loop;
    std::vector<std::thread> workers;

    std::mutex mutex; // guards the fields below
    std::condition_variable work;
    // Requests with the token go first: a flood of requests anyone may make
    // never stands between the page and a worker.
    std::deque<std::pair<uint64_t, HttpRequest>> trusted_jobs, open_jobs;
    // Filled by workers and emptied by the loop at the start of each round. The id may belong to a
    // connection that has been closed since, and its answer is then dropped.
    std::vector<std::pair<uint64_t, HttpResponse>> answers;
    bool stopping = false; // workers finish their queue and end
    bool closing = false;  // the loop sends the answers it holds, then ends

    // Owned by the loop thread.
    std::map<uint64_t, Connection> connections;
    std::optional<Clock::time_point> accept_paused_until;
    // Ids are never reused, unlike descriptors, so a late answer cannot reach a newer client. They
    // also rise with each accept, which keeps the map in order of age. 0 is left free for the
    // padding in run().
    uint64_t next_id = 1;

    // The eventfd adds up its writes, so several wakes before the next read cost one round. A
    // write that fails because the counter is full can be ignored, as the descriptor is then
    // readable anyway.
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    // Runs on the loop thread without `mutex` held, since it may take it and the mutex is not
    // recursive. The iterator is invalid afterwards, so a caller that walks the map must step past
    // it first.
    void close_connection(std::map<uint64_t, Connection>::iterator it) {
        Connection& c = it->second;
        if (c.phase == Phase::Working) {
            // Nobody waits for its answer any more: the queue stays as short as the cap.
            std::lock_guard lock(mutex);
            // Only a job still in the queue can be removed. One that a worker has already taken
            // runs to its end.
            std::erase_if(open_jobs, [&](const auto& job) { return job.first == it->first; });
        }
        // The handler's side may hold the stream longer than the connection lives. Marking it gone
        // tells the sender to stop, and clearing wake_ removes its pointer to this server.
        if (c.stream) {
            std::lock_guard lock(c.stream->mutex_);
            c.stream->gone_ = true;
            c.stream->wake_ = nullptr;
        }
        ::close(c.fd);
        connections.erase(it);
    }

    // Sends `r` as the connection's only answer, then closes it.
    void answer(Connection& c, const HttpResponse& r) {
        // The whole answer is built in memory and must be taken by the client within request_ms,
        // 10 seconds by default, counted from here.
        c.out = response_head(r, r.body.size()) + r.body;
        c.sent = 0;
        c.phase = Phase::Writing;
        c.deadline = Clock::now() + std::chrono::milliseconds(limits.request_ms);
        c.in.clear();
        c.in.shrink_to_fit();
    }

    // Called from run() with `mutex` held, so it must not call close_connection. The connection
    // itself is still in Working and does not count among the open streams: with the default limit
    // of 32, the 33rd stream gets the 503.
    void start_stream(Connection& c, HttpResponse& r) {
        size_t open = 0;
        for (const auto& [id, other] : connections)
            open += other.phase == Phase::Stream;
        if (open >= limits.streams) {
            // Refused: its sender learns it is gone and feeds it no more.
            {
                std::lock_guard lock(r.stream->mutex_);
                r.stream->gone_ = true;
                r.stream->frames_.clear();
                r.stream->queued_ = 0;
            }
            answer(c, plain(503, "too many event streams are open\n"));
            return;
        }
        c.stream = r.stream;
        {
            std::lock_guard lock(c.stream->mutex_);
            // From now on each push wakes the loop. Frames queued earlier need no wake, because
            // the same round goes on to pump_stream.
            c.stream->wake_ = [this] { wake(); };
        }
        c.out = response_head(r, std::nullopt);
        c.sent = 0;
        c.phase = Phase::Stream;
        c.last_write = Clock::now();
    }

    // Expects `trusted` to be set already, as it picks the queue. The request is moved out, so the
    // connection's own copy must not be read afterwards.
    void dispatch(uint64_t id, Connection& c) {
        c.phase = Phase::Working;
        c.in.clear();
        c.in.shrink_to_fit();
        {
            std::lock_guard lock(mutex);
            (c.trusted ? trusted_jobs : open_jobs).emplace_back(id, std::move(c.request));
        }
        work.notify_one();
    }

    // The head is complete in c.in[0, end): reads it and decides.
    void take_head(uint64_t id, Connection& c, size_t end) {
        // A view into c.in, which answer() and dispatch() clear. Whatever outlives this call is
        // copied into the request, and each answer() is followed by a return.
        const std::string_view head(c.in.data(), end);
        HttpRequest& req = c.request;
        size_t line_end = head.find("\r\n");
        if (line_end == std::string_view::npos) line_end = head.size();
        const std::string_view line = head.substr(0, line_end);
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        // Everything after the second space has to be the version, so a target with a raw space
        // fails: "GET /a b HTTP/1.1" gives "b HTTP/1.1" and a 400. Passing the check also proves
        // that both spaces were found, which the arithmetic below relies on.
        const std::string_view version = sp2 == std::string_view::npos ? "" : line.substr(sp2 + 1);
        if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            answer(c, plain(400, "not an HTTP request\n"));
            return;
        }
        req.method = std::string(line.substr(0, sp1));
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // "/a?b=1", split into path "/a" and query "b=1".
        const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const size_t q = target.find('?');
        req.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
        // With no header lines this lies past the end of the head, and the loop is skipped.
        size_t pos = line_end + 2;
        while (pos < head.size()) {
            size_t next = head.find("\r\n", pos);
            if (next == std::string_view::npos) next = head.size();
            const std::string_view h = head.substr(pos, next - pos);
            const size_t colon = h.find(':');
            // Refuses an empty name, a line without a colon, a folded line that starts with a
            // blank, and a blank inside the name as in "Host : x". The missing colon is tested
            // before h.front(), which needs a line that is not empty.
            if (colon == 0 || colon == std::string_view::npos || h.front() == ' ' || h.front() == '\t' ||
                h.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
                answer(c, plain(400, "a malformed header line\n"));
                return;
            }
            req.headers.emplace_back(lower(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
            pos = next + 2;
        }
        // One Host only: the gate must judge the header every reader would use.
        if (std::count_if(req.headers.begin(), req.headers.end(),
                          [](const auto& h) { return h.first == "host"; }) > 1) {
            answer(c, plain(400, "more than one Host header\n"));
            return;
        }
        // The answer used when the gate refuses without changing it.
        HttpResponse refusal = plain(403, "forbidden\n");
        const Admission admission = gate(req, refusal);
        if (admission == Admission::Refused) {
            answer(c, refusal);
            return;
        }
        // Set before the remaining checks, so a request from the page that fails one of them still
        // stays outside the cap.
        c.trusted = admission == Admission::Trusted;
        if (req.header("transfer-encoding")) {
            answer(c, plain(501, "only bodies with a Content-Length are read\n"));
            return;
        }
        std::optional<size_t> declared;
        for (const auto& [name, value] : req.headers) {
            if (name != "content-length") continue;
            // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull
            // cannot overflow. Signs, blanks and lists such as "5, 5" fail the digit test.
            if (value.empty() || value.size() > 19 ||
                value.find_first_not_of("0123456789") != std::string::npos) {
                answer(c, plain(400, "a malformed Content-Length\n"));
                return;
            }
            const size_t n = std::stoull(value);
            // Repeated headers that agree are accepted. Two different lengths would leave it open
            // where the body ends.
            if (declared && n != *declared) {
                answer(c, plain(400, "two different Content-Length headers\n"));
                return;
            }
            declared = n;
        }
        const size_t length = declared.value_or(0);
        if (length > limits.body_bytes) {
            answer(c,
                   plain(413, "the body is larger than " + std::to_string(limits.body_bytes) + " bytes\n"));
            return;
        }
        c.body_wanted = length;
        // The read that completed the head may have brought part of the body along. The +4 skips
        // the blank line's "\r\n\r\n", and bytes beyond the declared length are left out.
        req.body = c.in.substr(end + 4, length);
        // Also true for a request without a body, which goes to a worker at once.
        if (req.body.size() >= length) {
            dispatch(id, c);
        } else {
            c.phase = Phase::Body;
            c.in.clear();
            c.in.shrink_to_fit();
        }
    }

    // Reads until the socket is empty or the phase changes hands. It never erases the connection,
    // so callers may keep their reference: an ended client is only marked for the loop to close.
    void on_readable(uint64_t id, Connection& c) {
        char buf[kChunk];
        for (;;) {
            size_t room = sizeof buf;
            // Keeps the buffered head within its limit plus the final "\r\n\r\n". With the default
            // 65536 and 60000 bytes held, at most 5540 more are read. Longer heads without an end
            // were answered before getting back here, so room is never 0, which recv would report
            // like a closed connection.
            if (c.phase == Phase::Head) room = std::min(room, limits.head_bytes + 4 - c.in.size());
            // Never reads past the declared body. Phase Body is entered only while bytes are
            // missing, so room is above 0 here too.
            if (c.phase == Phase::Body) room = std::min(room, c.body_wanted - c.request.body.size());
            const ssize_t n = ::recv(c.fd, buf, room, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (c.phase == Phase::Lingering || c.phase == Phase::Head || c.phase == Phase::Body)
                    c.phase = Phase::Lingering, c.lingered = kLingerBytes; // peer finished: close below
                return;
            }
            if (c.phase == Phase::Lingering) {
                c.lingered += static_cast<size_t>(n);
                continue;
            }
            if (c.phase == Phase::Body) {
                c.request.body.append(buf, static_cast<size_t>(n));
                if (c.request.body.size() >= c.body_wanted) return dispatch(id, c);
                continue;
            }
            if (c.phase != Phase::Head) return; // a client speaking out of turn waits
            const size_t before = c.in.size();
            c.in.append(buf, static_cast<size_t>(n));
            // The blank line may be split between two reads, so the search starts 3 bytes back:
            // with 100 bytes held before, it starts at 97.
            const size_t from = before >= 3 ? before - 3 : 0;
            const size_t end = c.in.find("\r\n\r\n", from);
            const size_t line_end = c.in.find("\r\n");
            // While the first line has no end yet, everything received counts towards it, so an
            // endless request line is refused early.
            if ((line_end == std::string::npos ? c.in.size() : line_end) > limits.request_line)
                return answer(c, plain(414, "the request line is longer than " +
                                                std::to_string(limits.request_line) + " bytes\n"));
            const size_t head_size = end == std::string::npos ? c.in.size() : end;
            size_t lines = 0;
            // Each "\r\n" before the end of the head is followed by one header line, so their
            // number is the number of headers. With the default limit, 64 pass and the 65th is
            // refused.
            for (size_t p = c.in.find("\r\n"); p != std::string::npos && p < head_size;
                 p = c.in.find("\r\n", p + 2))
                ++lines;
            if (head_size > limits.head_bytes || lines > limits.header_count)
                return answer(c, plain(431, "the request's headers are too large\n"));
            if (end != std::string::npos) return take_head(id, c, end);
        }
    }

    // Sends what the socket takes and leaves the rest for the next POLLOUT. Like on_readable it
    // erases nothing, and after an error it marks the connection for closing.
    void on_writable(Connection& c) {
        while (c.sent < c.out.size()) {
            const ssize_t n =
                ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                c.phase = Phase::Lingering;
                c.lingered = kLingerBytes;
                return;
            }
            c.sent += static_cast<size_t>(n);
            c.last_write = Clock::now();
        }
        c.out.clear();
        c.sent = 0;
        // A stream whose output has drained stays in its phase and waits for more frames. Only a
        // finished answer moves on.
        if (c.phase == Phase::Writing) {
            // Reading on for a moment lets the client see the answer rather than a reset.
            ::shutdown(c.fd, SHUT_WR);
            c.phase = Phase::Lingering;
            c.deadline = Clock::now() + kLinger;
        }
    }

    // Moves queued frames into the connection's output, which the poll loop then sends. It runs
    // every round for each stream.
    void pump_stream(Connection& c) {
        bool closed = false;
        {
            std::lock_guard lock(c.stream->mutex_);
            while (!c.stream->frames_.empty()) {
                c.out += c.stream->frames_.front();
                c.stream->frames_.pop_front();
            }
            c.stream->queued_ = 0;
            closed = c.stream->closed_;
        }
        // A line that starts with a colon is a comment in an event stream, so the page sees no
        // event. It is added only when nothing is waiting, so it cannot land inside a frame.
        if (c.out.empty() && Clock::now() - c.last_write >= kKeepAlive) c.out = ": keep-alive\n\n";
        // Counts only unsent bytes: with 5 MiB in `out` and 2 MiB of them sent, 3 MiB remain,
        // which is under the default 4 MiB.
        if (c.out.size() - c.sent > limits.stream_backlog)
            c.phase = Phase::Lingering, c.lingered = kLingerBytes;
        if (closed && c.out.empty()) c.phase = Phase::Writing; // nothing left: finish like an answer
    }

    // Closes the oldest connection without the token: one already answered or
    // refused first, else the oldest of the others (sending its request, at a
    // worker, or being sent a file). False when there is none.
    bool drop_oldest_untrusted() {
        // The map runs from the lowest id up, so the first match is the oldest.
        auto oldest = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it->second.trusted) continue;
            if (it->second.phase == Phase::Lingering) {
                close_connection(it);
                return true;
            }
            if (oldest == connections.end()) oldest = it;
        }
        if (oldest == connections.end()) return false;
        close_connection(oldest);
        return true;
    }

    void accept_all() {
        // A few a round: heads that have arrived are read before more clients come in,
        // so a client with the token is judged before the flood behind it can push it out.
        for (size_t round = 0; round < kAcceptsPerRound; ++round) {
            // The listener does not block, so an empty backlog also ends the loop through the
            // error branch.
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors: room is made from clients without the token, never
                // from those with it; with none of them, the rest wait in the backlog.
                if ((errno == EMFILE || errno == ENFILE) && drop_oldest_untrusted()) continue;
                if (errno == EMFILE || errno == ENFILE) accept_paused_until = Clock::now() + kAcceptPause;
                return;
            }
            // Clients without the token (still sending, refused, or fetching the
            // page's files) hold only their sockets, but never more than `pending`,
            // so descriptors are left for the page's own requests.
            size_t untrusted = 0;
            // Counted afresh for each client, because on_readable below may just have turned the
            // previous one into a trusted one.
            for (const auto& [id, other] : connections)
                untrusted += !other.trusted;
            // Makes room before the new client is added, so with the default of 64 there are never
            // more than 64 untrusted connections after it.
            if (untrusted >= limits.pending) drop_oldest_untrusted();
            Connection c;
            c.fd = fd;
            c.deadline = Clock::now() + std::chrono::milliseconds(limits.request_ms);
            const uint64_t id = next_id++;
            // What the client sent while it waited to be accepted is read now, so a
            // request with the token is known before the flood behind it comes in.
            on_readable(id, connections.emplace(id, std::move(c)).first->second);
        }
    }

    // Each round hands out the workers' answers, pumps streams and checks deadlines, polls, serves
    // the ready sockets, and accepts new clients last. The loop thread alone changes
    // `connections`, so that map needs no lock.
    void run() {
        std::vector<pollfd> fds;
        std::vector<uint64_t> ids;
        std::optional<Clock::time_point> close_by;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                // Fixed once, when the loop first sees the flag, so later rounds cannot push the
                // final deadline back.
                if (closing && !close_by) close_by = Clock::now() + kLinger;
                for (auto& [id, response] : answers) {
                    const auto it = connections.find(id);
                    if (it == connections.end()) continue;
                    if (response.stream)
                        start_stream(it->second, response);
                    else
                        answer(it->second, response);
                }
                answers.clear();
            }
            const auto now = Clock::now();
            if (close_by) {
                // Only answers still being written hold up the end. Streams, lingering clients and
                // unfinished requests are cut off.
                const bool unsent =
                    std::any_of(connections.begin(), connections.end(), [](const auto& entry) {
                        return entry.second.phase == Phase::Writing && !entry.second.out.empty();
                    });
                if (!unsent || now >= *close_by) break;
            }
            for (auto it = connections.begin(); it != connections.end();) {
                Connection& c = it->second;
                if (c.phase == Phase::Stream) pump_stream(c);
                // A stream that has just ended has nothing to send and would get no POLLOUT, so
                // its shutdown is started here.
                if (c.phase == Phase::Writing && c.out.empty()) on_writable(c);
                const bool timed = c.phase != Phase::Working && c.phase != Phase::Stream && now >= c.deadline;
                // An overdue request still gets an answer, which sets a new deadline. Other
                // overdue connections are closed without a word.
                if (timed && (c.phase == Phase::Head || c.phase == Phase::Body)) {
                    answer(c, plain(408, "the request did not arrive in time\n"));
                } else if (timed || (c.phase == Phase::Lingering && c.lingered >= kLingerBytes)) {
                    // Steps on before the erase, which would otherwise invalidate the iterator in
                    // use.
                    close_connection(it++);
                    continue;
                }
                ++it;
            }
            // While descriptors are short, the listener is not polled: it would wake the loop without end.
            fds.assign(1, pollfd{accept_paused_until ? -1 : listener, POLLIN, 0});
            fds.push_back(pollfd{wake_fd, POLLIN, 0});
            // Two zeros stand for the listener and the eventfd, so that ids[i] belongs to fds[i].
            ids.assign(2, 0);
            for (const auto& [id, c] : connections) {
                short events = 0;
                if (c.phase == Phase::Head || c.phase == Phase::Body || c.phase == Phase::Lingering)
                    events |= POLLIN;
                if (!c.out.empty()) events |= POLLOUT;
                if (c.phase == Phase::Stream) events |= POLLIN; // notices the client leaving
                // A connection waiting on its worker is not polled at all: a client that hangs up
                // would otherwise wake the loop without end until the answer comes.
                fds.push_back(pollfd{events ? c.fd : -1, events, 0});
                ids.push_back(id);
            }
            // The timeout lets deadlines and keep-alives be checked about once a second even when
            // no socket stirs, and more often while closing. After a failed poll the results mean
            // nothing, so the round starts over.
            if (::poll(fds.data(), fds.size(), close_by ? 50 : 1000) < 0) continue;
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                // Reading sets the eventfd back to zero. Left unread, it would make every
                // following poll return at once.
                [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const auto it = connections.find(ids[i]);
                if (it == connections.end()) continue;
                Connection& c = it->second;
                if (c.phase == Phase::Stream && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    char probe[256];
                    const ssize_t n = ::recv(c.fd, probe, sizeof probe, MSG_DONTWAIT);
                    // A result of 0 means that the client closed its side. Bytes it sends are
                    // thrown away, as a stream takes no input.
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        close_connection(it);
                        continue;
                    }
                }
                if (fds[i].revents & POLLOUT) on_writable(c);
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) on_readable(ids[i], c);
            }
            if ((fds[0].revents & POLLIN) && !close_by) accept_all();
            if (accept_paused_until && Clock::now() >= *accept_paused_until) accept_paused_until.reset();
        }
        // Also marks the streams that are still open as gone, so their senders find out that the
        // server has ended.
        while (!connections.empty())
            close_connection(connections.begin());
    }

    // The body of each worker thread. It takes one job at a time and holds the mutex only to move
    // jobs and answers, never while the handler runs.
    void serve_jobs() {
        for (;;) {
            std::pair<uint64_t, HttpRequest> job;
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [&] { return stopping || !trusted_jobs.empty() || !open_jobs.empty(); });
                auto& queue = !trusted_jobs.empty() ? trusted_jobs : open_jobs;
                // Both queues can be empty here only when stopping is set, so jobs queued earlier
                // are still finished before the worker ends.
                if (queue.empty()) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            HttpResponse response;
            try {
                handler(job.second, response);
            } catch (const std::exception& e) {
                // Replaces the whole response, so nothing the handler had filled in before it
                // threw is sent.
                response = plain(500, std::string(e.what()) + "\n");
            }
            {
                std::lock_guard lock(mutex);
                answers.emplace_back(job.first, std::move(response));
            }
            wake();
        }
    }
};

LoopbackHttpServer::LoopbackHttpServer(HttpLimits limits, Gate gate, Handler handler)
    : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    impl_->gate = std::move(gate);
    impl_->handler = std::move(handler);
}

// The descriptors are closed only after stop() has joined the loop, which polls both. Calling
// stop() again is harmless, as no thread is left to join.
LoopbackHttpServer::~LoopbackHttpServer() {
    stop();
    if (impl_->listener >= 0) ::close(impl_->listener);
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

// Creates the eventfd and the listener, so it must succeed before start(). What was opened before
// a failure is closed by the destructor.
Result<int> LoopbackHttpServer::listen() {
    impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl_->wake_fd < 0 || impl_->listener < 0) return Result<int>::failure("no socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose, and getsockname below reads the choice back into the same
    // struct.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // A client is handed over only once it has sent something: connections
    // that send nothing wait in the system, holding none of our descriptors,
    // and a request is read whole the moment it is accepted. The system keeps
    // as many waiting as the backlog allows (beyond, it accepts without data):
    // the largest it grants.
    const int wait_for_data = std::max(1, impl_->limits.request_ms / 1000);
    ::setsockopt(impl_->listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait_for_data, sizeof wait_for_data);
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, SOMAXCONN) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return Result<int>::failure("cannot listen on 127.0.0.1");
    return static_cast<int>(ntohs(addr.sin_port));
}

void LoopbackHttpServer::start() {
    for (size_t i = 0; i < impl_->limits.workers; ++i)
        impl_->workers.emplace_back([this] { impl_->serve_jobs(); });
    impl_->loop = std::thread([this] { impl_->run(); });
}

// The loop has to keep running while the workers finish, since it sends their last answers, so
// `closing` is set only after they are joined. Setting both flags at once could end the loop
// before those answers are queued.
void LoopbackHttpServer::stop() {
    // Workers first, so their last answers are still sent.
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->work.notify_all();
    for (std::thread& t : impl_->workers)
        t.join();
    impl_->workers.clear();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
    }
    if (impl_->wake_fd >= 0) impl_->wake();
    if (impl_->loop.joinable()) impl_->loop.join();
}

} // namespace tervalis
