// The loopback HTTP server's event streams in this process: a stream the
// server refuses, and one whose client does not read, stop taking frames.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/loopback_http.h"

namespace tervalis {
namespace {

// Sends a request and reads the first bytes of the answer.
std::string ask(int port, const std::string& request, int& fd) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval bound{30, 0}; // only against a hang
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(EventStreams, ARefusedStreamIsGoneAndAStreamThatFallsBehindEnds) {
    HttpLimits limits;
    limits.streams = 1;
    std::mutex mutex;
    std::vector<std::shared_ptr<HttpEventStream>> made;
    LoopbackHttpServer server(
        limits, [](const HttpRequest&, HttpResponse&) { return Admission::Trusted; },
        [&](const HttpRequest&, HttpResponse& res) {
            res.stream = std::make_shared<HttpEventStream>();
            std::lock_guard lock(mutex);
            made.push_back(res.stream);
        });
    const auto port = server.listen();
    ASSERT_TRUE(port);
    server.start();
    int first = -1, second = -1;
    EXPECT_TRUE(ask(*port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n", first).starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(ask(*port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n", second).starts_with("HTTP/1.1 503 "));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(made.size(), 2u);
        EXPECT_FALSE(made[0]->gone());
        EXPECT_TRUE(made[1]->gone()) << "the refused stream takes nothing more";
    }
    server.stop();
    close(first);
    close(second);

    // Never sent: past its backlog the stream ends and drops what it held.
    HttpEventStream unread(1000);
    for (int i = 0; i < 9; ++i)
        unread.push(std::string(100, 'x'));
    EXPECT_FALSE(unread.gone());
    unread.push(std::string(200, 'x'));
    EXPECT_TRUE(unread.gone());
}

} // namespace
} // namespace tervalis
