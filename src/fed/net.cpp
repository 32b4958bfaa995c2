/*
 * Parses, formats, dials and listens on network addresses through Python's socket module, and
 * gives the steady clock and stderr output that the serving loops use. parse_address takes a
 * "host:port" string or a (host, port) tuple and range-checks the port. dial retries a connection
 * until a deadline from monotonic() only while the far end refuses or times out. Any other OSError
 * becomes a ConnectionError at once.
 */
#include "fed/net.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/errors.hpp"
#include "fed/arrays.hpp"
#include "fed/bridge.hpp"

namespace tandril::fed::net {

std::string Address::text() const {
    // A colon anywhere in the host marks it as IPv6, so host "::1" with port 80 gives "[::1]:80".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Ref Address::tuple() const { return py::new_tuple({py::str(host).get(), py::integer(port).get()}); }

Address parse_address(PyObject* value, const char* what) {
    Address a;
    if (PyUnicode_Check(value)) {
        const std::string text = PyUnicode_AsUTF8(value);
        // Splitting at the last colon lets an IPv6 host keep its own colons: "[::1]:8080" gives
        // host "[::1]" and port 8080.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
            py::raise(PyExc_ValueError, "%s is %R; give \"host:port\" or (host, port)", what, value);
        a.host = text.substr(0, colon);
        if (a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
        char* end = nullptr;
        // Anything after the digits fails the next check, so "80x" is rejected; a sign passes here
        // and a negative port is caught by the range check.
        a.port = std::strtol(text.c_str() + colon + 1, &end, 10);
        if (*end != '\0') py::raise(PyExc_ValueError, "%s is %R: the port is not a number", what, value);
    } else if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(value, 0))) {
        a.host = PyUnicode_AsUTF8(PyTuple_GET_ITEM(value, 0));
        a.port = static_cast<long>(bridge::int_argument(PyTuple_GET_ITEM(value, 1), what));
    } else {
        py::raise(PyExc_TypeError, "%s is %R; give \"host:port\" or (host, port)", what, value);
    }
    // This range check covers both the string and the tuple form.
    if (a.port < 0 || a.port > 65535) py::raise(PyExc_ValueError, "%s is %R: ports are 0 to 65535", what, value);
    return a;
}

Ref dial(const Address& address, double seconds, const char* who, const char* advice) {
    Ref socket_module = py::import("socket");
    Ref sleep = py::import_from("time", "sleep");
    const double deadline = monotonic() + seconds;
    while (true) {
        const double left = deadline - monotonic();
        Ref sock = Ref::steal_or_null(PyObject_CallMethod(socket_module.get(), "create_connection", "Od",
                                                          address.tuple().get(), std::max(left, 0.1)));
        if (sock) {
            // None puts the socket back into blocking mode, dropping the connect timeout.
            py::call_method(sock.get(), "settimeout", {Py_None});
            return sock;
        }
        // A refusal or timeout may only mean the listener is not up yet, so these are retried; any
        // other OSError fails on the first try.
        const bool starting = PyErr_ExceptionMatches(PyExc_ConnectionRefusedError) ||
                              PyErr_ExceptionMatches(PyExc_TimeoutError);
        if (!starting && !PyErr_ExceptionMatches(PyExc_OSError)) throw py::Error();
        if (!starting || left <= 0) {
            py::Pending pending;
            Ref cause = pending.exception();
            py::Handling handling(cause.get());
            // The time limit is named only when retriable failures ran out of time.
            const std::string within = starting ? " within " + float_text(seconds) + " s" : "";
            py::raise(PyExc_ConnectionError, "cannot reach %s at %s%s: %S; %s", who, address.text().c_str(),
                      within.c_str(), cause.get(), advice);
        }
        PyErr_Clear();
        py::call(sleep, {Ref::steal(PyFloat_FromDouble(std::min(0.1, left))).get()});
    }
}

Ref listen_at(const Address& address) {
    Ref socket_module = py::import("socket");
    // The family follows the same colon test as text(), so an IPv6 host binds AF_INET6.
    Ref family = py::getattr(socket_module.get(), address.host.find(':') != std::string::npos ? "AF_INET6" : "AF_INET");
    return py::call(py::getattr(socket_module.get(), "create_server"), {address.tuple().get()},
                    {{"family", family.get()}, {"backlog", py::integer(128).get()}});
}

void close_quietly(const Ref& sock) {
    if (!sock) return;
    Ref done = Ref::steal_or_null(PyObject_CallMethod(sock.get(), "close", nullptr));
    // A failing close() is ignored and its error cleared, so callers can use this on cleanup
    // paths.
    if (!done) PyErr_Clear();
}

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void report(PyObject* line) {
    Ref stderr_file = py::getattr(py::import("sys").get(), "stderr");
    // flush makes the line appear at once, even while the loop blocks afterwards.
    py::call(py::import_from("builtins", "print"), {line}, {{"file", stderr_file.get()}, {"flush", Py_True}});
}

}  // namespace tandril::fed::net
