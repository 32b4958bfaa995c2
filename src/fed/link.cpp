// The network link: participants over tandril.connect, on the steady clock. Requests are
// waited for together with tandril.connect.wait(), whose one reading thread takes replies
// as they come on any connection. While the server admits participants, every wait also
// looks, a few times a second, for connections coming in: on its listening socket, and from
// the participants it dials whose connection was lost, redialled with a backoff. A
// connection is admitted once it has answered the hello, without holding up the replies of
// the others.
#include "fed/link.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "core/errors.hpp"
#include "fed/bridge.hpp"

namespace tandril::fed::link {

// Puts the stored exception object back as the pending Python error, under its own type. It then
// throws py::Error so that the C++ side unwinds with that exception set.
void raise_again(const Ref& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw py::Error();
}

namespace {

// A connection to the listening port that shows no handshake byte within this time is not
// a participant (a port scanner, a health check): it is dropped.
constexpr double kSilentPeerSeconds = 3.0;
// How often a wait looks for connections coming in, while the server admits them.
constexpr double kAdmissionPoll = 0.05;
// Redials of a lost participant: the first soon, then twice as long each time, up to this.
constexpr double kFirstRedial = 0.1;
// The redial backoff never grows past this. See redial_later for the sequence.
constexpr double kLongestRedial = 5.0;

// The server's hello; Rejoin: a participant that loses the connection comes back.
format::Outgoing hello_message(bool rejoin) {
    // Field 0 of the reply carries the participant's name, which greet() and greeted() read. An
    // empty name means the participant gave none.
    format::Outgoing hello;
    hello.kind = format::Kind::Hello;
    hello.flags = rejoin ? format::kRejoin : 0;
    hello.fields.push_back({"name", std::string()});
    return hello;
}

// Any failure of getpeername, or a result that is not a tuple of at least (host, port), gives a
// placeholder text. The Python error is cleared so that admission can go on.
std::string peer_address(PyObject* sock) {
    Ref where = Ref::steal_or_null(PyObject_CallMethod(sock, "getpeername", nullptr));
    if (!where || !PyTuple_Check(where.get()) || PyTuple_GET_SIZE(where.get()) < 2) {
        PyErr_Clear();
        return "an unknown address";
    }
    return net::Address{PyUnicode_AsUTF8(PyTuple_GET_ITEM(where.get(), 0)),
                        PyLong_AsLong(PyTuple_GET_ITEM(where.get(), 1))}.text();
}

class Network final : public Link {
public:
    // The wait function, the sender type and select are looked up once and kept, since every wait
    // and every readiness check calls them.
    Network(double wait, bool rejoin) : wait_(wait) {
        wait_function_ = py::import_from("tandril.connect", "wait");
        sender_type_ = py::import_from("tandril.connect", "SenderSide");
        select_ = py::import_from("select", "select");
        admit(rejoin);
    }

    // Every time in this class is on this clock: `until`, Candidate::since and Redial::at.
    double now() override { return net::monotonic(); }

    // A connection the server made or accepted at the start, greeted already.
    void add(Ref sock, Ref sender, std::string name, std::optional<net::Address> address) {
        // peers_, addresses_ and redials_ are parallel, so participant p sits at index p in each.
        // An address means the server dialled the participant and may redial it. Participants that
        // dialled in have none.
        peers_.push_back({sock, sender, std::move(name)});
        addresses_.push_back(std::move(address));
        redials_.emplace_back();
    }

    std::vector<plane::Peer>& peers() { return peers_; }
    // Stable sort, so participants with equal names keep their arrival order. listen() calls this
    // before any redial can be scheduled, so the redials_ entries are all still default and need
    // no reordering.
    void sort_by_name() {
        std::vector<std::size_t> order(peers_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return peers_[a].name < peers_[b].name; });
        std::vector<plane::Peer> peers;
        std::vector<std::optional<net::Address>> addresses;
        for (std::size_t i : order) {
            peers.push_back(peers_[i]);
            addresses.push_back(addresses_[i]);
        }
        peers_ = std::move(peers);
        addresses_ = std::move(addresses);
    }
    // `own` decides whether close_all() closes the listener. A socket the caller passed in is left
    // open.
    void keep_listener(Ref listener, bool own) {
        listener_ = std::move(listener);
        own_listener_ = own;
    }
    // Sends a hello without the rejoin flag to one participant and blocks in plane::collect until
    // the reply arrives or `timeout` passes. Errors propagate as py::Error. The returned name may
    // be empty.
    std::string greet(std::size_t i, double timeout) {
        const format::Outgoing hello = hello_message(false);
        plane::Traffic traffic;
        std::vector<std::size_t> to{i};
        std::vector<Ref> requests = plane::send_all(peers_, to, hello, {}, traffic);
        std::vector<plane::Arrival> got =
            plane::collect(peers_, to, requests, format::Kind::Hello, "hello", traffic, timeout);
        return std::get<std::string>(got[0].message.fields[0].value);
    }

    // Once started, hellos to new candidates carry the rejoin flag. When admitting, participants
    // already connected are also sent a rejoin hello and their replies awaited, so every
    // participant has seen the flag.
    void started() override {
        started_ = true;
        if (!admitting()) return;
        std::vector<std::size_t> everyone;
        for (std::size_t i = 0; i < peers_.size(); ++i)
            if (peers_[i].connected) everyone.push_back(i);
        plane::Traffic traffic;
        std::vector<Ref> requests = plane::send_all(peers_, everyone, hello_message(true), {}, traffic);
        plane::collect(peers_, everyone, requests, format::Kind::Hello, "hello", traffic, wait_);
    }

    std::vector<std::uint64_t> send(const std::vector<std::size_t>& to, const format::Outgoing& message,
                                    const std::vector<PyObject*>& owners, plane::Traffic& traffic) override {
        // Every destination gets a fresh ticket, including those that fail at once. The returned
        // vector matches `to` index for index, and failures are reported through next() under
        // their tickets instead of being thrown.
        std::vector<std::uint64_t> tickets(to.size());
        std::vector<std::size_t> reachable;
        std::vector<std::size_t> position;
        for (std::size_t k = 0; k < to.size(); ++k) {
            tickets[k] = ++last_ticket_;
            plane::Peer& peer = peers_[to[k]];
            // A participant already disconnected gets a lost failure straight away.
            // drop_connection does nothing for it, since it is no longer connected.
            if (!peer.connected) {
                Ref text = Ref::steal(PyUnicode_FromFormat("cannot send the %s to %s: it lost its connection",
                                                           format::kind_name(message.kind), label(to[k]).c_str()));
                queue_failure(to[k], tickets[k], py::call(reinterpret_cast<PyObject*>(PyExc_ConnectionError), {text.get()}),
                              true);
                continue;
            }
            // Lends a pooled reply buffer to a participant that has none. keep() reclaims it when
            // the reply lands in it, and give_back() returns it to the pool.
            if (!peer.reply_buffer && !pool_.empty()) {
                peer.reply_buffer = pool_.back();
                pool_.pop_back();
            }
            // `position` maps each reachable participant back to its index in `to`, and so to its
            // ticket.
            reachable.push_back(to[k]);
            position.push_back(k);
        }
        std::vector<Ref> failures;
        std::vector<Ref> requests = plane::send_each(peers_, reachable, message, owners, traffic, failures);
        const format::Kind expected = plane::reply_kind(message.kind);
        for (std::size_t j = 0; j < reachable.size(); ++j) {
            const std::uint64_t ticket = tickets[position[j]];
            if (failures[j]) {
                queue_failure(reachable[j], ticket, failures[j], true);
                continue;
            }
            // Candidate id 0 marks a participant's request. Candidate hellos carry their id, which
            // take() uses to send the reply to greeted().
            open_[ticket] = {reachable[j], requests[j], expected, plane::method_of(message.kind), 0};
        }
        return tickets;
    }

    // Each loop returns a queued event if there is one. Otherwise it runs admission, which may
    // itself queue Joined or Failure events, and then waits for replies. An empty result means
    // `until` has passed with nothing to report.
    std::optional<Event> next(double until, plane::Traffic& traffic) override {
        while (true) {
            if (!queued_.empty()) {
                Event event = std::move(queued_.front());
                queued_.pop_front();
                return event;
            }
            admit_step();
            if (!queued_.empty()) continue;
            const double t = now();
            double timeout = std::max(0.0, until - t);
            const bool polling = admitting() && (listener_ || !candidates_.empty() || redialling());
            // While admission is possible, waits are capped at kAdmissionPoll (0.05 s). Waiting
            // therefore wakes about 20 times a second to accept, redial and advance candidates,
            // even when `until` is far off.
            if (polling) timeout = std::min(timeout, kAdmissionPoll);
            if (open_.empty()) {
                if (t >= until) return std::nullopt;
                // With no open request, no listener, no candidate, no due redial and an infinite
                // deadline, nothing could ever end the wait, so it fails instead of hanging.
                if (!polling && std::isinf(until))
                    py::raise(PyExc_RuntimeError,
                              "tandril.fed: the server would wait for ever: no request is open and no participant "
                              "can connect");
                py::call(py::import_from("time", "sleep"), {Ref::steal(PyFloat_FromDouble(timeout)).get()});
                continue;
            }
            // The ready list hands back the same handle objects, so tickets are found by pointer
            // identity. open_ is ordered by ticket, so handles are passed in send order.
            Ref handles = py::new_list();
            std::unordered_map<PyObject*, std::uint64_t> ticket_of;
            for (const auto& [ticket, request] : open_) {
                py::append(handles.get(), request.handle.get());
                ticket_of[request.handle.get()] = ticket;
            }
            Ref ready = py::call(wait_function_, {handles.get(), Ref::steal(PyFloat_FromDouble(timeout)).get()});
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(ready.get()); ++k)
                take(ticket_of.at(PyList_GET_ITEM(ready.get(), k)), traffic);
            // Returns only once the deadline has passed with nothing queued. Otherwise it loops,
            // so an event from take() is returned at the top.
            if (queued_.empty() && now() >= until) return std::nullopt;
        }
    }

    // Gives the caller the reply buffer only if the arrival's payload is a memoryview over that
    // participant's lent buffer. The participant then holds no buffer, so its next send borrows
    // another from the pool. An empty Ref means the payload lives elsewhere.
    Ref keep(std::size_t peer, const plane::Arrival& arrival) override {
        plane::Peer& p = peers_[peer];
        if (!p.reply_buffer || !PyMemoryView_Check(arrival.payload.get())) return Ref();
        if (PyMemoryView_GET_BASE(arrival.payload.get()) != p.reply_buffer.get()) return Ref();
        Ref lent = p.reply_buffer;
        p.reply_buffer = Ref();
        return lent;
    }

    // Sends Finish to each connected participant separately, so one failed send does not stop the
    // rest. It then waits once for all the requests, with `seconds` and their count as the other
    // arguments. Errors from that wait are cleared, and every connection is closed regardless.
    void finish(double seconds) override {
        format::Outgoing finish;
        finish.kind = format::Kind::Finish;
        Ref requests = py::new_list();
        for (std::size_t i = 0; i < peers_.size(); ++i) {
            if (!peers_[i].connected) continue;
            plane::Traffic traffic;
            std::vector<std::size_t> one{i};
            std::vector<Ref> failures;
            std::vector<Ref> sent = plane::send_each(peers_, one, finish, {}, traffic, failures);
            if (sent[0]) py::append(requests.get(), sent[0].get());
        }
        // The replies say that the participants read everything before them: closing now
        // loses nothing. Those still busy answer once their request is done.
        if (PyList_GET_SIZE(requests.get()) > 0) {
            Ref done = Ref::steal_or_null(PyObject_CallFunction(wait_function_.get(), "Odn", requests.get(), seconds,
                                                                PyList_GET_SIZE(requests.get())));
            if (!done) PyErr_Clear();
        }
        close_all();
    }

    // Closing calls into Python, so it runs only with the GIL held and the interpreter still
    // running. Otherwise the sockets are left to Python.
    ~Network() override {
        if (PyGILState_Check() && !py::interpreter_finalizing()) close_all();
    }

    void give_back(Ref buffer) override {
        if (buffer) pool_.push_back(std::move(buffer));
    }

private:
    // One request awaiting its reply. `expected` and `method` are handed to plane::take_reply to
    // check the reply's kind and to name the request in errors.
    struct Open {
        std::size_t peer;        // the participant's number, or the candidate's for a hello
        Ref handle;              // the SentMessage
        format::Kind expected;
        const char* method;
        std::uint64_t candidate; // a candidate's hello: its id, else 0
    };

    // A connection on its way in, until it has answered the hello.
    struct Candidate {
        // Silent means accepted on the listener and waiting for the peer's first byte. Connecting
        // means a non-blocking dial is in progress. Greeting means the hello has been sent and is
        // open in open_.
        enum class Stage { Silent, Connecting, Greeting };
        Stage stage;
        Ref sock;
        std::string address;
        // When the candidate entered its current stage. Each stage's timeout is measured from it.
        double since;
        std::optional<std::size_t> redial;  // the participant it redials
    };

    // `due` means a redial is pending for time `at`. `delay` is the last backoff, which
    // redial_later doubles.
    struct Redial {
        double at = 0;
        double delay = 0;
        bool due = false;
    };

    bool redialling() const {
        return std::any_of(redials_.begin(), redials_.end(), [](const Redial& r) { return r.due; });
    }

    // For a lost connection, the participant is marked disconnected before the event is queued.
    // Whoever handles the event then already sees it as disconnected, and a redial may be
    // scheduled.
    void queue_failure(std::size_t peer, std::uint64_t ticket, Ref error, bool lost) {
        Event e;
        e.kind = Event::Kind::Failure;
        e.peer = peer;
        e.ticket = ticket;
        e.error = std::move(error);
        e.lost = lost;
        if (lost) drop_connection(peer);
        queued_.push_back(std::move(e));
    }

    void drop_connection(std::size_t peer) {
        plane::Peer& p = peers_[peer];
        if (!p.connected) return;
        net::close_quietly(p.sock);
        p.sock = Ref();
        p.sender = Ref();
        p.connected = false;
        // Only participants the server dialled, and only while admitting, get a redial. The first
        // comes kFirstRedial after the loss.
        if (admitting() && addresses_[peer]) redials_[peer] = {now() + kFirstRedial, kFirstRedial, true};
    }

    // The outcome of open request `ticket`, as an event (or an admission, for a hello).
    void take(std::uint64_t ticket, plane::Traffic& traffic) {
        // The request is removed from open_ before its reply is read, so a reply that throws never
        // leaves a stale entry behind.
        auto it = open_.find(ticket);
        Open request = it->second;
        open_.erase(it);
        if (request.candidate) return greeted(request);
        bool lost = false;
        try {
            plane::Arrival arrival =
                plane::take_reply(peers_, request.peer, request.handle.get(), request.expected, request.method, &lost);
            // The reply's size is counted in the traffic and kept as the participant's last reply
            // size.
            const auto size = static_cast<std::uint64_t>(arrival.buffer->size());
            traffic.received += size;
            peers_[request.peer].last_reply = size;
            Event e;
            e.kind = Event::Kind::Reply;
            e.peer = request.peer;
            e.ticket = ticket;
            e.arrival = std::move(arrival);
            queued_.push_back(std::move(e));
        } catch (const py::Error&) {
            queue_failure(request.peer, ticket, py::take_exception(), lost);
        }
    }

    // ---- admission -----------------------------------------------------------------------

    void admit_step() {
        // Order per call: accept pending connections, start due redials, then advance every
        // candidate. A redial started here is first checked for writability in the same call.
        if (!admitting()) return;
        const double t = now();
        if (listener_) accept_waiting(t);
        for (std::size_t p = 0; p < redials_.size(); ++p) {
            // A participant that came back on its own, for instance through the listener under its
            // name, is not redialled.
            if (!redials_[p].due || redials_[p].at > t || peers_[p].connected) continue;
            redials_[p].due = false;
            start_redial(p, t);
        }
        std::vector<std::uint64_t> ids;
        // The ids are copied first, because advance() can erase entries from candidates_ through
        // give_up().
        for (const auto& [id, candidate] : candidates_) ids.push_back(id);
        for (std::uint64_t id : ids) advance(id, t);
    }

    void accept_waiting(double t) {
        // A zero timeout makes accept non-blocking. Any OSError, including the one raised when no
        // connection is waiting, ends the loop, while other exceptions propagate.
        py::call_method(listener_.get(), "settimeout", {Ref::steal(PyFloat_FromDouble(0.0)).get()});
        while (true) {
            Ref accepted = Ref::steal_or_null(PyObject_CallMethod(listener_.get(), "accept", nullptr));
            if (!accepted) {
                if (!PyErr_ExceptionMatches(PyExc_OSError)) throw py::Error();
                PyErr_Clear();
                return;
            }
            Ref sock = Ref::borrow(PyTuple_GET_ITEM(accepted.get(), 0));
            // The accepted socket is made blocking again for the sender built over it later. Only
            // select() is used to test it without blocking.
            py::call_method(sock.get(), "settimeout", {Py_None});
            candidates_[++last_candidate_] = {Candidate::Stage::Silent, sock, peer_address(sock.get()), t, std::nullopt};
        }
    }

    // Resolves the address, takes the first result's family and socket type, and starts a
    // non-blocking connect. Completion or refusal is read later from SO_ERROR in advance(). A
    // failed lookup only reschedules.
    void start_redial(std::size_t p, double t) {
        const net::Address& address = *addresses_[p];
        Ref socket_module = py::import("socket");
        Ref found = Ref::steal_or_null(PyObject_CallMethod(socket_module.get(), "getaddrinfo", "OOiO", py::str(address.host).get(),
                                                           py::integer(address.port).get(), 0,
                                                           py::getattr(socket_module.get(), "SOCK_STREAM").get()));
        if (!found || PyList_GET_SIZE(found.get()) == 0) {
            PyErr_Clear();
            return redial_later(p, t);
        }
        PyObject* first = PyList_GET_ITEM(found.get(), 0);
        Ref sock = py::call(py::getattr(socket_module.get(), "socket"),
                            {PyTuple_GET_ITEM(first, 0), PyTuple_GET_ITEM(first, 1)});
        py::call_method(sock.get(), "setblocking", {Py_False});
        Ref code = py::call_method(sock.get(), "connect_ex", {PyTuple_GET_ITEM(first, 4)});
        (void)code;  // EINPROGRESS, or already refused: the socket says which once writable
        candidates_[++last_candidate_] = {Candidate::Stage::Connecting, sock, address.text(), t, p};
    }

    void redial_later(std::size_t p, double t) {
        Redial& r = redials_[p];
        // drop_connection sets the delay to 0.1 s. Each failed attempt then doubles it: 0.2, 0.4,
        // 0.8, 1.6, 3.2, then 5.0 for every later try.
        r.delay = std::min(kLongestRedial, std::max(kFirstRedial, r.delay * 2));
        r.at = t + r.delay;
        r.due = true;
    }

    // A zero-timeout select on one socket. It looks at the writable list (index 1) for writing, or
    // the readable list (index 0) otherwise.
    bool ready(PyObject* sock, bool for_writing) {
        Ref one = py::new_tuple({sock});
        Ref none = py::new_tuple({});
        Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
        Ref got = for_writing ? py::call(select_, {none.get(), one.get(), none.get(), zero.get()})
                              : py::call(select_, {one.get(), none.get(), none.get(), zero.get()});
        return PyList_GET_SIZE(PyTuple_GET_ITEM(got.get(), for_writing ? 1 : 0)) > 0;
    }

    // Reports only when a reason is given, so silent strays and refused redials are dropped
    // quietly. The candidate is erased at the end, so references to it are invalid afterwards.
    void give_up(std::uint64_t id, const char* why = nullptr) {
        Candidate& c = candidates_.at(id);
        if (why) net::report(Ref::steal(PyUnicode_FromFormat("tandril.fed: refused a connection from %s: %s",
                                                             c.address.c_str(), why)).get());
        net::close_quietly(c.sock);
        // A failed redial is rescheduled with a doubled delay, so the participant keeps being
        // dialled.
        if (c.redial) redial_later(*c.redial, now());
        candidates_.erase(id);
    }

    void advance(std::uint64_t id, double t) {
        Candidate& c = candidates_.at(id);
        switch (c.stage) {
            case Candidate::Stage::Silent:
                // A participant speaks first (its handshake, or READY without a key).
                if (ready(c.sock.get(), false)) return greet_candidate(id);
                // A peer that stays silent for more than kSilentPeerSeconds (3 s) is closed
                // without a report.
                if (t - c.since > kSilentPeerSeconds) give_up(id);
                return;
            case Candidate::Stage::Connecting: {
                if (!ready(c.sock.get(), true)) {
                    // A connect that is not finished within the server's wait is given up, and
                    // through give_up it is redialled later.
                    if (t - c.since > wait_) give_up(id);
                    return;
                }
                Ref socket_module = py::import("socket");
                Ref error = py::call_method(c.sock.get(), "getsockopt",
                                            {py::getattr(socket_module.get(), "SOL_SOCKET").get(),
                                             py::getattr(socket_module.get(), "SO_ERROR").get()});
                // Writable with a nonzero SO_ERROR means the connect failed, for example because
                // it was refused.
                if (PyLong_AsLong(error.get()) != 0) return give_up(id);
                py::call_method(c.sock.get(), "setblocking", {Py_True});
                return greet_candidate(id);
            }
            case Candidate::Stage::Greeting:
                // Its hello is open; one that does not answer within the wait is dropped.
                if (t - c.since > wait_) {
                    // The hello's ticket is not stored with the candidate, so the open request is
                    // found by candidate id.
                    for (auto it = open_.begin(); it != open_.end(); ++it)
                        if (it->second.candidate == id) {
                            open_.erase(it);
                            break;
                        }
                    give_up(id, "no answer to the hello");
                }
                return;
        }
    }

    void greet_candidate(std::uint64_t id) {
        Candidate& c = candidates_.at(id);
        // A redialled participant keeps its index as its label. A new one gets the next free
        // index, which is the one add() gives it on admission.
        const std::size_t label_index = c.redial ? *c.redial : peers_.size();
        Ref sender = Ref::steal_or_null(PyObject_CallFunction(sender_type_.get(), "OK", c.sock.get(),
                                                              static_cast<unsigned long long>(label_index)));
        Ref request;
        if (sender) {
            // The hello carries the rejoin flag only after started() and while admitting.
            const format::Outgoing hello = hello_message(started_ && admitting());
            const format::Encoded encoded = bridge::checked([&] { return format::encode(hello); });
            Ref parts = bridge::payload_parts(encoded, hello, {});
            request = Ref::steal_or_null(PyObject_CallMethod(sender.get(), "send", "O", parts.get()));
        }
        // A failure in building the sender, encoding or sending leaves a Python error pending. Its
        // text becomes the reason in the refusal report.
        if (!request) {
            Ref cause = py::take_exception();
            return give_up(id, PyUnicode_AsUTF8(Ref::steal(PyObject_Str(cause.get())).get()));
        }
        c.stage = Candidate::Stage::Greeting;
        // The hello's timeout counts from now, not from when the connection arrived.
        c.since = now();
        greeting_[id] = sender;
        // Tickets for candidate hellos share the counter with participant requests. The peer field
        // is a placeholder, and the candidate id routes the reply.
        open_[++last_ticket_] = {0, request, format::Kind::Hello, "hello", id};
    }

    // A candidate's hello came back: it is admitted, as a participant seen before (same
    // name, or the one redialled) or a new one.
    void greeted(const Open& request) {
        const std::uint64_t id = request.candidate;
        Ref sender = greeting_[id];
        greeting_.erase(id);
        // A copy, because the map entry is erased below while the candidate's socket and address
        // are still needed.
        Candidate c = candidates_.at(id);
        std::string name;
        {
            // A one-element peer list lets plane::take_reply check the hello reply as it would a
            // participant's.
            std::vector<plane::Peer> lone{{c.sock, sender, c.address}};
            try {
                plane::Arrival a = plane::take_reply(lone, 0, request.handle.get(), format::Kind::Hello, "hello");
                name = std::get<std::string>(a.message.fields[0].value);
            } catch (const py::Error&) {
                Ref cause = py::take_exception();
                return give_up(id, PyUnicode_AsUTF8(Ref::steal(PyObject_Str(cause.get())).get()));
            }
        }
        candidates_.erase(id);
        std::optional<std::size_t> known = c.redial;
        // Without a redial target, a non-empty name is matched against known participants, and the
        // last matching index wins. An empty name always makes a new participant, labelled by its
        // address.
        if (!known && !name.empty())
            for (std::size_t p = 0; p < peers_.size(); ++p)
                if (peers_[p].name == name) known = p;
        if (!known) {
            add(c.sock, sender, name.empty() ? c.address : name, std::nullopt);
            return joined(peers_.size() - 1, false);
        }
        const std::size_t p = *known;
        // The old connection is still marked live. Its open requests are failed and its socket
        // closed before the new socket takes its place.
        if (peers_[p].connected) replaced(p);
        plane::Peer& peer = peers_[p];
        peer.sock = c.sock;
        peer.sender = sender;
        peer.connected = true;
        if (!name.empty()) peer.name = name;
        // Any pending redial is cancelled, since the participant is connected again.
        redials_[p].due = false;
        joined(p, true);
    }

    // A participant that connects again while its old connection seems alive: the old one is
    // closed, and its open request lost.
    void replaced(std::size_t p) {
        // Only participant requests of p are failed. Candidate hellos are skipped even though
        // their peer field is 0.
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->second.candidate || it->second.peer != p) {
                ++it;
                continue;
            }
            Ref text = Ref::steal(PyUnicode_FromFormat("%s connected again while its %s request was open; that "
                                                       "request is lost", label(p).c_str(), it->second.method));
            Event e;
            e.kind = Event::Kind::Failure;
            e.peer = p;
            e.ticket = it->first;
            e.error = py::call(reinterpret_cast<PyObject*>(PyExc_ConnectionError), {text.get()});
            e.lost = true;
            queued_.push_back(std::move(e));
            it = open_.erase(it);
        }
        net::close_quietly(peers_[p].sock);
        peers_[p].connected = false;
    }

    // `again` tells whether a known participant came back (true) or a new one was added (false).
    void joined(std::size_t p, bool again) {
        Event e;
        e.kind = Event::Kind::Joined;
        e.peer = p;
        e.again = again;
        queued_.push_back(std::move(e));
    }

    // Can be called again after it has run, as finish() followed by the destructor does.
    // Everything is already closed or empty by then, and an unowned listener is released without
    // being closed.
    void close_all() {
        for (plane::Peer& p : peers_) {
            net::close_quietly(p.sock);
            p.sock = Ref();
            p.sender = Ref();
            p.connected = false;
        }
        for (auto& [id, c] : candidates_) net::close_quietly(c.sock);
        candidates_.clear();
        greeting_.clear();
        open_.clear();
        if (own_listener_) net::close_quietly(listener_);
        listener_ = Ref();
    }

    double wait_;
    bool started_ = false;
    Ref wait_function_, sender_type_, select_;
    Ref listener_;
    bool own_listener_ = false;
    std::vector<std::optional<net::Address>> addresses_;
    std::vector<Redial> redials_;
    std::map<std::uint64_t, Open> open_;  // by ticket: waits see requests in the order they were sent
    std::deque<Event> queued_;
    std::map<std::uint64_t, Candidate> candidates_;
    std::unordered_map<std::uint64_t, Ref> greeting_;  // candidate id -> its SenderSide
    // Candidate ids start at 1, so 0 in Open::candidate marks a participant request.
    std::uint64_t last_candidate_ = 0;
    std::vector<Ref> pool_;  // reply buffers given back
};

// Participants that dial in, until `needed` have said hello or the deadline passes.
void accept_participants(Network& link, PyObject* listener, std::size_t needed, double deadline, double wait,
                         const std::string& where) {
    // Blocking admission before the first round. It accepts one connection at a time, requires a
    // first byte within 3 s, and then greets it, until `needed` participants have answered.
    Ref sender_type = py::import_from("tandril.connect", "SenderSide");
    Ref select = py::import_from("select", "select");
    std::vector<plane::Peer>& peers = link.peers();
    while (peers.size() < needed) {
        // Once the deadline has passed, a TimeoutError says how many participants arrived.
        const double left = deadline - net::monotonic();
        if (left <= 0)
            py::raise(PyExc_TimeoutError,
                      "%zu of %zu participants dialled in to %s within the wait of %s s; start the others with "
                      "tandril.fed.serve(task, coordinator=...) or give the server more time with wait=",
                      peers.size(), needed, where.c_str(), float_text(wait).c_str());
        // Accept blocks for at most the remaining time. A timeout loops back so that the deadline
        // check above raises.
        py::call_method(listener, "settimeout", {Ref::steal(PyFloat_FromDouble(left)).get()});
        Ref accepted = Ref::steal_or_null(PyObject_CallMethod(listener, "accept", nullptr));
        if (!accepted) {
            if (PyErr_ExceptionMatches(PyExc_TimeoutError)) {
                PyErr_Clear();
                continue;
            }
            throw py::Error();
        }
        Ref sock = Ref::borrow(PyTuple_GET_ITEM(accepted.get(), 0));
        PyObject* from = PyTuple_GET_ITEM(accepted.get(), 1);
        const std::string peer = net::Address{PyUnicode_AsUTF8(PyTuple_GET_ITEM(from, 0)),
                                              PyLong_AsLong(PyTuple_GET_ITEM(from, 1))}.text();
        py::call_method(sock.get(), "settimeout", {Py_None});
        // A participant speaks first (its handshake, or READY without a key); silence is a stray.
        Ref readable = py::call(select, {py::new_tuple({sock.get()}).get(), py::new_tuple({}).get(),
                                         py::new_tuple({}).get(),
                                         Ref::steal(PyFloat_FromDouble(std::min(kSilentPeerSeconds, std::max(left, 0.0)))).get()});
        // A peer that sends nothing within min(3 s, time left) is closed and the next connection
        // is awaited.
        if (PyList_GET_SIZE(PyTuple_GET_ITEM(readable.get(), 0)) == 0) {
            net::close_quietly(sock);
            continue;
        }
        // The new participant's index is the current count, because add() appends it at the end.
        const std::size_t index = peers.size();
        Ref sender = Ref::steal_or_null(PyObject_CallFunction(sender_type.get(), "OK", sock.get(), (unsigned long long)index));
        if (sender) {
            link.add(sock, sender, peer, std::nullopt);
            try {
                // The hello gets at least 1 s even when the deadline is closer.
                std::string name = link.greet(index, std::max(1.0, deadline - net::monotonic()));
                if (!name.empty()) peers.back().name = name;
                continue;
            } catch (const py::Error&) {
                // A failed hello removes the participant just added and falls through with the
                // Python error pending.
                peers.pop_back();
            }
        }
        // Only connection, value, timeout and runtime errors are reported and skipped. Any other
        // error, for example an interrupt, propagates.
        if (!PyErr_ExceptionMatches(PyExc_ConnectionError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_TimeoutError) && !PyErr_ExceptionMatches(PyExc_RuntimeError))
            throw py::Error();
        py::Pending pending;
        Ref cause = pending.exception();
        net::report(Ref::steal(PyUnicode_FromFormat("tandril.fed: refused a connection from %s: %S; waiting for the "
                                                    "next one", peer.c_str(), cause.get())).get());
        net::close_quietly(sock);
    }
}

}  // namespace

// Dials and greets the participants one after another, each within the time left before the
// deadline. Addresses are kept so that lost participants can be redialled. Any failure propagates,
// and the destructor of the partly built link then closes what was opened.
std::unique_ptr<Link> dial(const std::vector<net::Address>& addresses, double deadline, double wait, bool rejoin) {
    auto link = std::make_unique<Network>(wait, rejoin);
    Ref sender_type = py::import_from("tandril.connect", "SenderSide");
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Ref sock = net::dial(addresses[i], std::max(0.0, deadline - net::monotonic()), "the participant",
                             "start its tandril.fed.serve(task, listen=...) first, or give the server more "
                             "time with wait=");
        // Sender labels follow the address order, matching each participant's index in peers_.
        Ref sender = py::call(sender_type, {sock.get(), py::integer(static_cast<long long>(i)).get()});
        link->add(sock, sender, addresses[i].text(), addresses[i]);
        std::string name = link->greet(i, std::max(1.0, deadline - net::monotonic()));
        if (!name.empty()) link->peers().back().name = name;
    }
    return link;
}

std::unique_ptr<Link> listen(PyObject* listen, std::size_t needed, double deadline, double wait, bool rejoin) {
    auto link = std::make_unique<Network>(wait, rejoin);
    // An object with accept() is used as a ready listener and is not owned. Anything else is
    // parsed as an address, and the listener built for it is owned and closed with the link.
    if (PyObject_HasAttrString(listen, "accept")) {
        Ref name = py::call_method(listen, "getsockname");
        const std::string where = PyUnicode_AsUTF8(Ref::steal(PyObject_Str(name.get())).get());
        link->keep_listener(Ref::borrow(listen), false);
        accept_participants(*link, listen, needed, deadline, wait, where);
    } else {
        const net::Address address = net::parse_address(listen, "listen");
        Ref listener = net::listen_at(address);
        link->keep_listener(listener, true);
        accept_participants(*link, listener.get(), needed, deadline, wait, address.text());
    }
    // Arrival order is chance: named participants are put in the order of their names.
    link->sort_by_name();
    return link;
}

}  // namespace tandril::fed::link
