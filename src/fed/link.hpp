// The server's participants as a source of events on a clock: requests go out, and replies,
// failures and participants that connect (again) come back one event at a time. The network
// (participants over tandril.connect, the steady clock) and the simulation (tasks in this
// process, a virtual clock) are the two kinds, and the server's rounds run the same over
// both.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fed/net.hpp"
#include "fed/plane.hpp"

namespace tandril::fed::link {

using py::Ref;

struct Event {
    enum class Kind { Reply, Failure, Joined };
    Kind kind = Kind::Reply;
    std::size_t peer = 0;
    std::uint64_t ticket = 0;   // Reply, Failure: the request's
    plane::Arrival arrival;     // Reply
    Ref error;                  // Failure: the exception, which names the participant
    bool lost = false;          // Failure: its connection is gone
    bool again = false;         // Joined: a participant seen before (same name, or redialled)
};

// Sets `error` (an exception object) as the current exception and throws.
[[noreturn]] void raise_again(const Ref& error);

class Link {
public:
    virtual ~Link() = default;

    virtual double now() = 0;

    std::size_t size() const { return peers_.size(); }
    const std::string& name(std::size_t i) const { return peers_[i].name; }
    bool connected(std::size_t i) const { return peers_[i].connected; }
    // "participant 2 (hostA:7001)"
    std::string label(std::size_t i) const { return plane::label(peers_, i); }
    const std::vector<plane::Peer>& peers() const { return peers_; }

    // Sends `message` (array i from the buffer of owners[i]) to each peer in `to` and returns
    // one ticket per peer, in order. A peer that cannot be reached is no error here: its
    // ticket's Failure event comes from next().
    virtual std::vector<std::uint64_t> send(const std::vector<std::size_t>& to, const format::Outgoing& message,
                                            const std::vector<PyObject*>& owners, plane::Traffic& traffic) = 0;

    // The next event, or none once the clock has reached `until` (events already due come
    // first). Waits without the GIL.
    virtual std::optional<Event> next(double until, plane::Traffic& traffic) = 0;

    // Whether participants that connect during the run are admitted (Joined events): those
    // that come back (same name, or the address the server dials) and new ones.
    void admit(bool yes) { admit_ = yes; }
    bool admitting() const { return admit_; }

    // The run has started (the server is set up): participants are told whether they are
    // admitted again, so that one that loses its connection from now on comes back. Until
    // then a lost connection ends a participant's serve(), as for a run that never began.
    virtual void started() {}

    // The reply's memory stays the caller's, also after the peer's next request (whose reply
    // would otherwise land in the same buffer). Returns the buffer to give_back() for reuse
    // once the caller is done with the reply, or null when there is none to give back.
    virtual Ref keep(std::size_t, const plane::Arrival&) { return Ref(); }
    virtual void give_back(Ref) {}

    // Tells every connected participant that the run is finished, waits up to `seconds` for
    // them to confirm, and closes every connection.
    virtual void finish(double seconds) = 0;

protected:
    std::vector<plane::Peer> peers_;
    bool admit_ = false;
    std::uint64_t last_ticket_ = 0;
};

// Dials each of `addresses` (retried until `deadline`, net::monotonic()) and greets it.
std::unique_ptr<Link> dial(const std::vector<net::Address>& addresses, double deadline, double wait, bool rejoin);

// Waits until `needed` participants have dialled in to `listen` (an address, or a listening
// socket) and greeted, or raises TimeoutError at `deadline`; named ones are put in the order
// of their names.
std::unique_ptr<Link> listen(PyObject* listen, std::size_t needed, double deadline, double wait, bool rejoin);

// Tasks in this process on a virtual clock that starts at 0. duration(index, kind, number)
// says how long each request takes: seconds (math.inf: no reply ever), or (seconds, "lost")
// for a connection that breaks after that long, or (seconds, "lost", back) for one that
// also connects again `back` seconds later. kind is "fit", "evaluate" or "get_weights";
// number the request's round.
std::unique_ptr<Link> simulate(PyObject* tasks, PyObject* names, PyObject* duration);

}  // namespace tandril::fed::link
