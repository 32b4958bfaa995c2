// The simulation link: participants are tasks in this process, answered by the code that
// serve() runs, and time is a virtual clock that jumps from one event to the next. A
// request's reply is computed when the request is sent and delivered once the duration
// that the scenario gives has passed on the clock, so a run of any length takes no longer
// than its tasks' arithmetic, and the same scenario gives the same run.
#include <cmath>
#include <cstring>
#include <queue>

#include "core/errors.hpp"
#include "fed/bridge.hpp"
#include "fed/link.hpp"
#include "fed/participant.hpp"

namespace tandril::fed::link {
namespace {

// Replies are computed inside send, but they wait in planned_ as timed events. next hands those
// events out in time order, and only next moves clock_ forward.
class Simulated final : public Link {
public:
    // duration is kept as a borrowed reference and checked to be callable first. tasks and names
    // are copied into lists, and each task gets a Responder and a peer entry under the same index.
    Simulated(PyObject* tasks, PyObject* names, PyObject* duration) : duration_(Ref::borrow(duration)) {
        if (!PyCallable_Check(duration))
            py::raise(PyExc_TypeError, "duration must be a function of (index, kind, number), got %R", duration);
        Ref task_list = Ref::steal(PySequence_List(tasks));
        const Py_ssize_t n = PyList_GET_SIZE(task_list.get());
        if (n == 0) py::raise(PyExc_ValueError, "a simulation needs at least one task");
        // With names None there is no name list, so each task keeps its default name.
        Ref name_list = names == Py_None ? Ref() : Ref::steal(PySequence_List(names));
        if (name_list && PyList_GET_SIZE(name_list.get()) != n)
            py::raise(PyExc_ValueError, "%zd names for %zd tasks: give one per task", PyList_GET_SIZE(name_list.get()), n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Default names come from the index: the third task is "sim:2".
            std::string name = "sim:" + std::to_string(i);
            if (name_list) {
                PyObject* given = PyList_GET_ITEM(name_list.get(), i);
                if (!PyUnicode_Check(given)) py::raise(PyExc_TypeError, "names[%zd] is %R; names are str", i, given);
                name = PyUnicode_AsUTF8(given);
            }
            responders_.emplace_back(PyList_GET_ITEM(task_list.get(), i), name);
            peers_.push_back({Ref(), Ref(), name});
        }
    }

    // The virtual time only moves when next advances it, so it stays still while send runs.
    double now() override { return clock_; }

    // Each target gets its own ticket, in the order of to, whether its send succeeds or not. The
    // message is encoded once and copied into every connected participant's buffer.
    std::vector<std::uint64_t> send(const std::vector<std::size_t>& to, const format::Outgoing& message,
                                    const std::vector<PyObject*>&, plane::Traffic& traffic) override {
        const format::Encoded encoded = bridge::checked([&] { return format::encode(message); });
        std::string wire;
        wire.reserve(encoded.total());
        // The encoded pieces are joined into one contiguous string, which is copied for every
        // recipient.
        for (const format::Piece& piece : encoded.pieces()) wire.append(static_cast<const char*>(piece.data), piece.size);
        const char* method = plane::method_of(message.kind);
        std::vector<std::uint64_t> tickets;
        for (std::size_t i : to) {
            const std::uint64_t ticket = ++last_ticket_;
            tickets.push_back(ticket);
            // A peer marked disconnected gets a Failure event at the current clock instead of an
            // answer. next then delivers it without moving time.
            if (!peers_[i].connected) {
                Ref text = Ref::steal(PyUnicode_FromFormat("cannot send the %s to %s: it lost its connection",
                                                           format::kind_name(message.kind), label(i).c_str()));
                schedule({clock_, 0, What::Failure, i, ticket, text});
                continue;
            }
            // Bytes are counted once per connected recipient: 3 peers and a 100-byte message add
            // 300.
            traffic.sent += encoded.total();
            // The participant's own copy, as a ReceiverSide(writable=True) gives it.
            Ref data = Ref::steal(PyByteArray_FromStringAndSize(wire.data(), static_cast<Py_ssize_t>(wire.size())));
            // The participant's reply is computed right away. The duration outcome only decides
            // when, or whether, it is delivered.
            Ref reply = responders_[i].answer(data.get());
            // The duration function is called with the peer index, the method name and the
            // message's round number.
            Ref outcome = py::call(duration_, {py::integer(static_cast<long long>(i)).get(), py::str(method).get(),
                                               Ref::steal(PyLong_FromUnsignedLongLong(message.round)).get()});
            // Order 0 is a placeholder that schedule replaces. The expected reply kind and the
            // method are stored so that next can check the reply when it arrives.
            Planned plan{clock_, 0, What::Reply, i, ticket, reply, plane::reply_kind(message.kind), method};
            // -1 means the peer does not come back. read_outcome sets it only for a three-element
            // outcome.
            double back = -1;
            read_outcome(outcome.get(), i, method, plan, back);
            // A request that never ends stays open: nothing happens for it.
            if (std::isinf(plan.at)) continue;
            // A lost request drops the computed reply: next reports a broken connection and never
            // parses the payload.
            if (plan.what == What::Lost) plan.payload = Ref();
            // The loss time is read before plan is moved into the queue. Outcome (2, "lost", 5) at
            // clock 10 loses the request at 12, and the peer comes back at 17.
            const double lost_at = plan.at;
            schedule(std::move(plan));
            if (back >= 0) schedule({lost_at + back, 0, What::Back, i, 0, Ref()});
        }
        return tickets;
    }

    // Returns the earliest planned event due no later than until. If nothing is due, it advances
    // the clock to until and returns nothing. With an infinite until and nothing due, it raises,
    // because the wait could not end.
    std::optional<Event> next(double until, plane::Traffic& traffic) override {
        while (true) {
            // With clock 3, the next event at 7 and until 5, the clock becomes 5 and nothing is
            // returned. A later call with until 10 gets the event at 7.
            if (planned_.empty() || planned_.top().at > until) {
                if (std::isinf(until))
                    py::raise(PyExc_RuntimeError,
                              "the simulation has nothing left to happen, and the server would wait for ever: no "
                              "request is open and no participant comes back");
                clock_ = std::max(clock_, until);
                return std::nullopt;
            }
            Planned p = planned_.top();
            planned_.pop();
            // The max keeps the clock from moving back, since a Failure planned at an earlier
            // clock can come due after until has already moved it.
            clock_ = std::max(clock_, p.at);
            Event e;
            e.peer = p.peer;
            e.ticket = p.ticket;
            switch (p.what) {
                case What::Reply:
                    try {
                        // The reply is checked at delivery. A parse error becomes a Failure event
                        // carrying the taken exception, instead of propagating out of next.
                        e.arrival = plane::parse_reply(peers_, p.peer, p.payload, p.expected, p.method);
                        // Received bytes count only replies that parsed.
                        traffic.received += static_cast<std::uint64_t>(e.arrival.buffer->size());
                        e.kind = Event::Kind::Reply;
                    } catch (const py::Error&) {
                        e.kind = Event::Kind::Failure;
                        e.error = py::take_exception();
                    }
                    return e;
                case What::Failure:
                    e.kind = Event::Kind::Failure;
                    // The stored text becomes a ConnectionError. lost marks the event as a dropped
                    // connection.
                    e.error = py::call(reinterpret_cast<PyObject*>(PyExc_ConnectionError), {p.payload.get()});
                    e.lost = true;
                    return e;
                case What::Lost: {
                    // Marking the peer disconnected makes later sends to it fail at once, until a
                    // Back event reconnects it.
                    peers_[p.peer].connected = false;
                    Ref text = Ref::steal(PyUnicode_FromFormat("%s did not answer the %s request: its connection broke",
                                                               label(p.peer).c_str(), p.method));
                    e.kind = Event::Kind::Failure;
                    e.error = py::call(reinterpret_cast<PyObject*>(PyExc_ConnectionError), {text.get()});
                    e.lost = true;
                    return e;
                }
                case What::Back:
                    // A return is skipped when admitting() is false or the peer is already
                    // connected. The loop then moves on to the next planned event.
                    if (!admitting() || peers_[p.peer].connected) continue;
                    peers_[p.peer].connected = true;
                    e.kind = Event::Kind::Joined;
                    e.again = true;
                    return e;
            }
        }
    }

    void finish(double) override {}

private:
    // Reply delivers a computed answer, Failure reports a send to a disconnected peer, Lost breaks
    // the connection, and Back reconnects the peer.
    enum class What { Reply, Failure, Lost, Back };

    struct Planned {
        double at;
        std::uint64_t order;  // ties go in the order they were planned
        What what;
        std::size_t peer;
        std::uint64_t ticket;
        Ref payload;  // Reply: its bytes; Failure: the error's text
        // Only Reply events read expected, and only Reply and Lost events read method.
        format::Kind expected = format::Kind::Finish;
        const char* method = "";
    };

    // std::priority_queue puts the largest element on top, so comparing with > brings the earliest
    // time out first. Two events at t=5 planned as orders 3 and 4 come out 3 first, which keeps
    // runs repeatable.
    struct Later {
        bool operator()(const Planned& a, const Planned& b) const {
            return a.at != b.at ? a.at > b.at : a.order > b.order;
        }
    };

    // A counter that grows with every event gives each one a distinct order to break ties.
    void schedule(Planned plan) {
        plan.order = ++planned_count_;
        planned_.push(std::move(plan));
    }

    // seconds, or (seconds, "lost"), or (seconds, "lost", back)
    void read_outcome(PyObject* outcome, std::size_t i, const char* method, Planned& plan, double& back) {
        // The negated comparison rejects NaN as well as negative values, while inf passes and
        // means no reply at all.
        auto seconds = [&](PyObject* value) {
            const double s = bridge::float_argument(value, "a simulated duration");
            if (!(s >= 0))
                py::raise(PyExc_ValueError, "duration(%zu, '%s', ...) gave %R; durations are seconds >= 0 (inf: no "
                          "reply ever)", i, method, value);
            return s;
        };
        // A plain number delivers the reply that many seconds after the current clock.
        if (!PyTuple_Check(outcome)) {
            plan.at = clock_ + seconds(outcome);
            return;
        }
        const Py_ssize_t n = PyTuple_GET_SIZE(outcome);
        PyObject* tag = n >= 2 ? PyTuple_GET_ITEM(outcome, 1) : nullptr;
        // A tuple must have two or three items, and its second item must be the string "lost".
        if (n < 2 || n > 3 || !PyUnicode_Check(tag) || std::string(PyUnicode_AsUTF8(tag)) != "lost")
            py::raise(PyExc_ValueError, "duration(%zu, '%s', ...) gave %R; give seconds, (seconds, 'lost') or (seconds, "
                      "'lost', back)", i, method, outcome);
        plan.at = clock_ + seconds(PyTuple_GET_ITEM(outcome, 0));
        plan.what = What::Lost;
        // back is measured from the loss time, not from the send.
        if (n == 3) back = seconds(PyTuple_GET_ITEM(outcome, 2));
    }

    Ref duration_;
    std::vector<participant::Responder> responders_;
    // The queue holds pending events, earliest at the top, with ties in planning order.
    std::priority_queue<Planned, std::vector<Planned>, Later> planned_;
    std::uint64_t planned_count_ = 0;
    double clock_ = 0.0;
};

}  // namespace

// Builds the in-process simulated link from tasks, optional names and the duration function.
std::unique_ptr<Link> simulate(PyObject* tasks, PyObject* names, PyObject* duration) {
    return std::make_unique<Simulated>(tasks, names, duration);
}

}  // namespace tandril::fed::link
