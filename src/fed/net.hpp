// Addresses and sockets as the server and the participant loop make them, through
// Python's socket module (the channel takes Python socket objects).
#pragma once

#include <string>

#include "core/pyobj.hpp"

namespace tandril::fed::net {

using py::Ref;

struct Address {
    std::string host;
    long port = 0;
    // "host:port", with an IPv6 host in brackets.
    std::string text() const;
    Ref tuple() const;
};

// "host:port" or (host, port); `what` names the argument in errors.
Address parse_address(PyObject* value, const char* what);

// A blocking connection to `address`, retried while nothing listens there yet (refused, or
// no answer) until `seconds` have passed; then ConnectionError saying what failed and
// `advice` (what to start, which setting gives more time).
Ref dial(const Address& address, double seconds, const char* who, const char* advice);

// A listening socket at `address` with SO_REUSEADDR (as socket.create_server makes it), so
// that a restarted process gets its port back at once.
Ref listen_at(const Address& address);

void close_quietly(const Ref& sock);
// Seconds on a steady clock.
double monotonic();
// One line on standard error.
void report(PyObject* line);

}  // namespace tandril::fed::net
