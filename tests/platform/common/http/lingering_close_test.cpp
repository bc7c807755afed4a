// A lingering close lasts as long as the peer keeps sending, so that a slow client still
// reads its refusal; one still in progress when the program ends leaves nothing behind
// (in the sanitizer build the leak check at the end of this test's own process is the
// check).
#include "common/http/detail/tcp_connection_processor_p.h"
#include "common/http/wm_stream_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connected pair of TCP sockets on 127.0.0.1: the accepted end and the client end.
bool connectedPair(int* accepted, int* client)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::listen(listener, 1) == 0
        && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    *client = listening ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    const bool connected = *client >= 0
        && ::connect(*client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    *accepted = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    return *accepted >= 0;
}

TEST(LingeringCloseTest, aCloseStillLingeringWhenTheProgramEndsHoldsNothing)
{
    int accepted = -1;
    int client = -1;
    ASSERT_TRUE(connectedPair(&accepted, &client));
    std::weak_ptr<WmStreamSocket> watched;
    {
        const std::shared_ptr<WmStreamSocket> socket = WmStreamSocket::fromDescriptor(accepted);
        watched = socket;
        wmLingeringClose(socket);
    }
    // The client stays open and silent: the close lingers past the end of the test, and
    // until then its pending read keeps the socket.
    EXPECT_FALSE(watched.expired());
}

// A client that is still sending its refused body, slowly but steadily, past the quiet
// limit: nothing it sends meets a reset, and the close that ends it is an orderly one.
TEST(LingeringCloseTest, aPeerThatKeepsSendingIsReadUntilItStops)
{
    int accepted = -1;
    int client = -1;
    ASSERT_TRUE(connectedPair(&accepted, &client));
    wmLingeringClose(WmStreamSocket::fromDescriptor(accepted));
    const QByteArray chunk(4096, 'x');
    for (int i = 0; i < 9; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ASSERT_EQ(chunk.size(), ::send(client, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL))
            << "chunk " << i << ": " << std::strerror(errno);
    }
    ::shutdown(client, SHUT_WR);
    char byte = 0;
    EXPECT_EQ(0, ::recv(client, &byte, 1, 0)) << std::strerror(errno);
    ::close(client);
}

} // namespace
