// libFuzzer target for the channel's transport, without an interpreter: a Channel over one
// end of a socket pair reads whatever the other end sends.
//
// Input layout:
//   byte 0     bit 0: role of the channel's end: 0 = requester (two requests are sent first
//              and their replies awaited), 1 = server (requests are taken until the
//              connection ends); bit 1: the end authenticates with a key (HELLO, then TLS)
//   the rest   the bytes that the peer sends, after which it closes its side
//
// Every wait must end (the peer's close ends it at the latest), with an outcome that the
// channel's callers know, and every payload buffer must be given back exactly once: the
// embedding counts them.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connect/channel.hpp"

namespace {

using tandril::connect::Channel;
using tandril::connect::Embedding;
using Outcome = Channel::Outcome;

// An embedding with no lock and no signals: enough to drive the transport.
class PlainEmbedding final : public Embedding {
public:
    long live = 0;  // payload buffers handed out and not yet given back

    Buffer new_payload(std::uint64_t n, bool) override {
        char* data = static_cast<char*>(std::malloc(n ? n : 1));
        if (!data) return {};
        ++live;
        return {data, data};
    }
    void free_payload(void* handle) noexcept override {
        --live;
        std::free(handle);
    }
    void* unlock() noexcept override { return this; }
    void relock(void*) override {}
    bool holds_lock() const noexcept override { return true; }
    bool finalizing() const noexcept override { return false; }
    bool is_main_thread() const noexcept override { return false; }
    bool signal_raised() override { return false; }
    void report(const std::string&) override {}
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "channel reader: %s\n", what);
    std::abort();
}

bool known(Outcome o) { return o == Outcome::Done || o == Outcome::Dropped || o == Outcome::Broken; }

tandril::connect::tls::Credentials credentials(bool keyed) {
    tandril::connect::tls::Credentials c;
    if (keyed) {
        c.kind = tandril::connect::tls::Credentials::Kind::Key;
        c.key = "fuzz";
    }
    return c;
}

void run_requester(Channel& channel, bool keyed) {
    std::string why;
    std::uint64_t ids[2] = {};
    channel.claim(tandril::wire::Role::Requester, credentials(keyed));
    if (channel.establish(why) != Outcome::Done) {
        if (!keyed) fail("a local connection without a key was refused");
        if (why.empty()) fail("an opening failed without a reason");
        return;
    }
    for (std::uint64_t& id : ids) {
        if (channel.open_request(id, why) != Outcome::Done) return;
        channel.write_frame(tandril::wire::Kind::Request, id, "q", 1, why);
    }
    for (std::uint64_t id : ids) {
        void* payload = nullptr;
        Outcome o = channel.await_reply(id, payload, why);
        if (!known(o)) fail("a wait for a reply ended with an unknown outcome");
        if (o == Outcome::Done && !payload) fail("a reply came without its payload");
        if (o == Outcome::Broken && why.empty()) fail("a broken connection without a reason");
    }
    for (std::uint64_t id : ids) channel.close_request(id);
}

void run_server(Channel& channel, PlainEmbedding& embedding, bool keyed) {
    channel.claim(tandril::wire::Role::Server, credentials(keyed));
    channel.serve();
    while (true) {
        std::uint64_t id = 0;
        void* payload = nullptr;
        std::string why;
        Channel::Receive r = channel.next_request(id, payload, why);
        if (r != Channel::Receive::Done) {
            if (r != Channel::Receive::Broken || why.empty()) fail("the request stream ended without a reason");
            return;
        }
        embedding.free_payload(payload);
        channel.send_dropped(id);
    }
}

}  // namespace

// The key's derivation (scrypt, 128 MiB) happens once per process, here, before the
// per-input memory limit applies; every keyed input then finds it in the cache.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string error;
    if (!tandril::connect::tls::context_for(credentials(true), error)) fail("the key's TLS context");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    tandril::connect::set_frame_limit(std::uint64_t{1} << 20);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail("socketpair");
    PlainEmbedding embedding;
    const bool server = data[0] % 2 == 1;
    {
        std::string error;
        int err = 0;
        auto channel = Channel::open(fds[0], embedding,
                                     server ? tandril::wire::Role::Server : tandril::wire::Role::Requester, error, err);
        if (!channel) fail("a socket pair was not taken for a channel");
        // The peer's whole stream fits in the socket's buffer (-max_len keeps it small).
        if (size > 1 && send(fds[1], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) {
            fail("the peer's bytes did not fit in the socket buffer");
        }
        shutdown(fds[1], SHUT_WR);
        const bool keyed = data[0] & 2;
        if (!server) {
            run_requester(*channel, keyed);
        } else {
            run_server(*channel, embedding, keyed);
        }
    }
    if (embedding.live != 0) fail("a payload buffer was lost or given back twice");
    close(fds[0]);
    close(fds[1]);
    return 0;
}
