// The server's data plane: the engine's messages over tandril.connect. One message goes to
// many participants from the same buffers (its header is made once, the arrays leave from
// where they are); each reply is parsed where it landed and its arrays are handed on as
// views into it.
//
// A round's requests are out before any reply is awaited, and replies are read as they
// come, from one thread over all connections: the first reply that fails (a participant
// that raised, a message of the wrong kind or signature, a lost connection) ends the wait
// with an error naming the participant, without waiting for the others.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "fed/format.hpp"
#include "fed/strategy.hpp"

namespace tandril::fed::plane {

using py::Ref;

// One participant as the server holds it.
struct Peer {
    Ref sock;
    Ref sender;        // tandril.connect.SenderSide over sock
    std::string name;  // the participant's own name, else its address
    // Where its large replies land, round after round (a bytearray, or null), and the size
    // of its last reply.
    Ref reply_buffer{};
    std::uint64_t last_reply = 0;
    bool connected = true;
};

// "participant 2 (hostA:7001)"
std::string label(const std::vector<Peer>& peers, std::size_t i);

// A reply, parsed; its arrays lie in `payload`.
struct Arrival {
    Ref payload;
    std::unique_ptr<py::Buffer> buffer;
    format::Message message;

    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(buffer->data()); }
    // The arrays of one group, as the strategies take them.
    Weights arrays(format::Group group) const;
};

// What one exchange moved, for the round's record.
struct Traffic {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

// Sends `message` (array i of it from the buffer of `owners[i]`) to each peer in `to` and
// returns the handles of the requests, in the same order. A large message's replies are
// read into each peer's reply buffer, made (or grown) here to hold a reply the size of the
// message or of the peer's last one: their memory is mapped once, not every round.
std::vector<Ref> send_all(std::vector<Peer>& peers, const std::vector<std::size_t>& to,
                          const format::Outgoing& message, const std::vector<PyObject*>& owners,
                          Traffic& traffic);

// As send_all, but a peer that cannot be reached is no error here: its request is null and
// `errors` holds the ConnectionError that names it (null for the others).
std::vector<Ref> send_each(std::vector<Peer>& peers, const std::vector<std::size_t>& to,
                           const format::Outgoing& message, const std::vector<PyObject*>& owners,
                           Traffic& traffic, std::vector<Ref>& errors);

// The reply to `request` (a SentMessage of peer i whose outcome has come), or the error
// that names the peer: ConnectionError when it did not answer; `lost` (if given) is then
// set when its connection is gone.
Arrival take_reply(const std::vector<Peer>& peers, std::size_t i, PyObject* request, format::Kind expected,
                   const char* method, bool* lost = nullptr);

// The reply of peer i to a `method` request whose reply is `expected`, parsed from
// `payload`; raises as collect() does (ParticipantError, ValueError), naming the peer.
Arrival parse_reply(const std::vector<Peer>& peers, std::size_t i, Ref payload, format::Kind expected,
                    const char* method);

// The kind of reply that a request of kind `request` expects, and the method it runs.
format::Kind reply_kind(format::Kind request);
const char* method_of(format::Kind request);

// Waits for the replies to `requests` (sent to the peers in `to`) and returns them parsed,
// in the order of `to`. Every reply must be of kind `expected`, else the exchange fails:
// an ErrorReply raises ParticipantError naming the participant and `method`; a broken
// connection ConnectionError, a malformed reply ValueError, each naming the participant.
// `timeout` (seconds, < 0: none) bounds the whole wait.
std::vector<Arrival> collect(std::vector<Peer>& peers, const std::vector<std::size_t>& to,
                             std::vector<Ref>& requests, format::Kind expected, const char* method,
                             Traffic& traffic, double timeout = -1);

// Checks that `got` fits the model's arrays, naming the participant and the array.
void check_signature(const std::vector<ArrayLayout>& model, const Weights& got, const std::string& what);

}  // namespace tandril::fed::plane
