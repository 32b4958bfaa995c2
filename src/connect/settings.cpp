// The settings of tandril.connect: the key or certificates (and the peers that certificates
// admit), the frame limit, the handshake timeout and the performance settings.
#include "connect/memory.hpp"
#include "connect/objects.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace tandril::connect {
namespace {

// PyNumber_Index accepts any object with __index__ and rejects floats. The overflow flag catches
// values beyond long long, and the upper bound is PY_SSIZE_T_MAX. Example: 2**70 sets overflow and
// -1 fails v < 0; both raise ValueError.
Ref set_frame_limit_impl(py::Call& c) {
    Ref n = Ref::steal(PyNumber_Index(c[0]));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    // -1 with an error set means the conversion failed; -1 without one is a value and is caught by
    // v < 0.
    if (v == -1 && PyErr_Occurred()) throw py::Error();
    if (overflow || v < 0 || v > PY_SSIZE_T_MAX) {
        py::raise(PyExc_ValueError, "the frame limit must be between 0 and %zd bytes, not %S",
                  PY_SSIZE_T_MAX, n.get());
    }
    connect::set_frame_limit(static_cast<std::uint64_t>(v));
    return py::none();
}

// None clears the key, a str is encoded to UTF-8, and anything with the buffer protocol is copied
// into bytes. The result is kept as bytes in the module's kKey slot, where current_credentials
// reads it.
Ref set_key_impl(py::Call& c) {
    PyObject* module = PyType_GetModule(Py_TYPE(c.function));
    PyObject* given = c[0];
    Ref key;
    if (given == Py_None) {
        key = Ref();
    } else if (PyUnicode_Check(given)) {
        // Encoding fails for strings that hold lone surrogates, which leaves the Ref null.
        key = Ref::steal_or_null(PyUnicode_AsUTF8String(given));
        if (!key) {
            // The codec's message would quote the offending character of the key.
            PyErr_Clear();
            py::raise(PyExc_ValueError, "the key cannot be encoded as UTF-8; pass it as bytes");
        }
    } else if (PyObject_CheckBuffer(given)) {
        key = Ref::steal(PyBytes_FromObject(given));
    } else {
        py::raise(PyExc_TypeError, "the key must be str, bytes or None, not %s", Py_TYPE(given)->tp_name);
    }
    // Both '' and b'' are refused, checked after conversion so that one test covers both.
    if (key && PyBytes_GET_SIZE(key.get()) == 0) {
        py::raise(PyExc_ValueError, "the key is empty; pass None to fall back to TANDRIL_KEY");
    }
    // The new value goes into the slot before the old one is released, because the decref may run
    // arbitrary code, and that code then already sees the new key.
    PyObject*& slot = py::module_state(module).slots[kKey];
    PyObject* old = slot;
    slot = key.release();
    Py_XDECREF(old);
    return py::none();
}

// PyFloat_AsDouble also takes ints and other objects with __float__. !(seconds > 0) is true for
// NaN as well as for zero and negatives, so NaN is refused along with infinity; huge finite values
// such as 1e300 pass.
Ref set_handshake_timeout_impl(py::Call& c) {
    double seconds = PyFloat_AsDouble(c[0]);
    if (seconds == -1.0 && PyErr_Occurred()) throw py::Error();
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        py::raise(PyExc_ValueError, "the handshake timeout must be a positive number of seconds, not %R",
                  c[0]);
    }
    connect::set_handshake_timeout(seconds);
    return py::none();
}

// The order matches the fields array in current_credentials: CA file, certificate file, private
// key file.
const char* const kCertificateVariables[3] = {"TANDRIL_CA_FILE", "TANDRIL_CERT_FILE", "TANDRIL_CERT_KEY_FILE"};

// os.fsdecode accepts str, bytes or any os.PathLike and returns str; its UTF-8 form is copied into
// a std::string for tls::Credentials.
std::string path_text(PyObject* path) {
    Ref text = py::call(py::import_from("os", "fsdecode"), {path});
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (!utf8) throw py::Error();
    return std::string(utf8, static_cast<std::size_t>(n));
}

// Checks that the files can be used now, so that a mistake shows where it was made.
void check_certificates(const tls::Credentials& credentials) {
    // The context is built with the GIL released because it reads the files. A null context means
    // error holds the reason, which is raised as ValueError from the call that set the files.
    std::string error;
    std::shared_ptr<tls::Context> context;
    {
        py::GilRelease nogil;
        context = tls::context_for(credentials, error);
    }
    if (!context) py::raise(PyExc_ValueError, "%s", error.c_str());
}

// The names of `peers=`, as a tuple of str.
Ref peer_names(PyObject* peers) {
    // Iterating a str or bytes would yield single characters, and each would be taken as a name.
    if (PyUnicode_Check(peers) || PyBytes_Check(peers)) {
        py::raise(PyExc_TypeError, "peers must be a list of names, not a single %s", Py_TYPE(peers)->tp_name);
    }
    // Any iterable is copied into a tuple, which is also the form kept in the settings tuple.
    Ref names = Ref::steal(PySequence_Tuple(peers));
    Py_ssize_t n = PyTuple_GET_SIZE(names.get());
    if (n == 0) {
        py::raise(PyExc_ValueError,
                  "peers is empty, which would refuse every peer; pass None to admit every valid "
                  "certificate from the CA");
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.get(), i);
        if (!PyUnicode_Check(name)) {
            py::raise(PyExc_TypeError, "each of peers must be a name (str), not %s", Py_TYPE(name)->tp_name);
        }
        if (PyUnicode_GET_LENGTH(name) == 0) py::raise(PyExc_ValueError, "peers contains an empty name");
        // PyUnicode_AsUTF8 both checks that each name encodes and caches its UTF-8 form, which
        // current_credentials later reads with no error path of its own.
        if (!PyUnicode_AsUTF8(name)) throw py::Error();
    }
    return names;
}

// All three files or none. None clears the setting, and then peers must be None too; one or two
// files raise. Paths are converted, peers validated and the files checked before anything is
// stored, so a failing call leaves the previous setting in place.
Ref set_certificates_impl(py::Call& c) {
    PyObject* module = PyType_GetModule(Py_TYPE(c.function));
    // Each argument counts 1 when it is not None, so given runs from 0 to 3.
    int given = (c[0] != Py_None) + (c[1] != Py_None) + (c[2] != Py_None);
    PyObject*& slot = py::module_state(module).slots[kCertificates];
    if (given == 0) {
        if (c[3] != Py_None) {
            py::raise(PyExc_ValueError,
                      "peers names the certificates that this process admits: give the three files "
                      "(CA, certificate, private key) with it");
        }
        Py_CLEAR(slot);
        return py::none();
    }
    if (given != 3) {
        py::raise(PyExc_ValueError,
                  "give all three files (CA, certificate, private key), or None for all three to "
                  "fall back to the environment variables");
    }
    tls::Credentials credentials;
    credentials.kind = tls::Credentials::Kind::Certificates;
    credentials.ca_file = path_text(c[0]);
    credentials.certificate_file = path_text(c[1]);
    credentials.private_key_file = path_text(c[2]);
    Ref peers = c[3] == Py_None ? py::none() : peer_names(c[3]);
    check_certificates(credentials);
    // Kept as (ca, cert, key, peers-or-None); current_credentials reads the items by these
    // positions.
    Ref files = py::new_tuple({py::str(credentials.ca_file).get(), py::str(credentials.certificate_file).get(),
                               py::str(credentials.private_key_file).get(), peers.get()});
    // Swapped in before the old tuple is released, for the same reason as in set_key_impl.
    PyObject* old = slot;
    slot = files.release();
    Py_XDECREF(old);
    return py::none();
}

// tls::new_key returns an empty string when it cannot produce a key.
Ref new_key_impl(py::Call&) {
    std::string key = tls::new_key();
    if (key.empty()) py::raise(PyExc_RuntimeError, "OpenSSL's random generator failed");
    return py::str(key);
}

// keep_freed_memory returns false when the process's malloc cannot keep freed memory. Asking for 0
// is accepted even then, so turning reuse off never raises.
void set_memory_reuse(std::uint64_t nbytes, const char* what) {
    if (!connect::keep_freed_memory(nbytes) && nbytes != 0) {
        py::raise(PyExc_RuntimeError,
                  "%s: keeping freed memory for reuse needs the GNU C library's malloc, which "
                  "this process does not use; set it to 0",
                  what);
    }
}

// Uses the same PyNumber_Index and overflow handling as set_frame_limit_impl, then the shared
// check in set_memory_reuse.
Ref set_memory_reuse_impl(py::Call& c) {
    Ref n = Ref::steal(PyNumber_Index(c[0]));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::Error();
    if (overflow || v < 0) py::raise(PyExc_ValueError, "the memory kept for reuse must be 0 or more bytes, not %S", n.get());
    set_memory_reuse(static_cast<std::uint64_t>(v), "set_memory_reuse()");
    return py::none();
}

Ref memory_reuse_impl(py::Call&) { return Ref::steal(PyLong_FromUnsignedLongLong(connect::kept_memory_limit())); }

// "0", "1073741824", "512M", "1G": bytes, or binary kilo/mega/gigabytes.
bool parse_size(const char* text, std::uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull accepts '-1' and wraps it to the largest value, so a leading minus is refused
    // separately; end == text means there were no digits.
    if (end == text || errno != 0 || *text == '-') return false;
    int shift = 0;
    if (*end == 'K' || *end == 'k') shift = 10;
    if (*end == 'M' || *end == 'm') shift = 20;
    if (*end == 'G' || *end == 'g') shift = 30;
    if (shift) ++end;
    // The shift must not lose bits. With G, v may be at most 2^64 >> 30 minus 1 = 17179869183, so
    // '17179869183G' passes and '17179869184G' fails.
    if (*end != '\0' || v > (~0ULL >> shift)) return false;
    out = static_cast<std::uint64_t>(v) << shift;
    return true;
}

Ref handshake_timeout_impl(py::Call&) { return Ref::steal(PyFloat_FromDouble(connect::handshake_timeout())); }

Ref frame_limit_impl(py::Call&) {
    return Ref::steal(PyLong_FromUnsignedLongLong(connect::frame_limit()));
}

// TANDRIL_PEERS: names separated by commas, with spaces around them ignored.
std::vector<std::string> peers_from_environment(const char* text) {
    std::vector<std::string> names;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        // With no comma, find returns npos, which empties rest and ends the loop after this name.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (!name.empty()) names.emplace_back(name);
    }
    if (names.empty()) {
        py::raise(PyExc_ValueError,
                  "TANDRIL_PEERS names no peer ('%s'); give the names that peers' certificates carry, "
                  "separated by commas, or unset it to admit every valid certificate from the CA",
                  text);
    }
    return names;
}

}  // namespace

// The key comes from set_key(), or else from a non-empty TANDRIL_KEY; certificates come from
// set_certificates(), or else from all three certificate variables. For each, the module's setting
// wins over the environment. A key together with certificates raises, for example TANDRIL_KEY plus
// set_certificates(), and the message names both sources. With neither, kind keeps the Credentials
// default.
tls::Credentials current_credentials(PyObject* module) {
    py::ModuleState& st = py::module_state(module);
    tls::Credentials c;
    const char* key_from = nullptr;
    if (PyObject* key = st.slots[kKey]) {
        c.key.assign(PyBytes_AS_STRING(key), static_cast<std::size_t>(PyBytes_GET_SIZE(key)));
        key_from = "set_key()";
    } else if (const char* env = std::getenv("TANDRIL_KEY"); env && *env) {
        c.key = env;
        key_from = "TANDRIL_KEY";
    }
    const char* files_from = nullptr;
    if (PyObject* files = st.slots[kCertificates]) {
        // The stored items are str objects built from UTF-8 text, so their UTF-8 form is the path
        // as it was given.
        c.ca_file = PyUnicode_AsUTF8(PyTuple_GET_ITEM(files, 0));
        c.certificate_file = PyUnicode_AsUTF8(PyTuple_GET_ITEM(files, 1));
        c.private_key_file = PyUnicode_AsUTF8(PyTuple_GET_ITEM(files, 2));
        PyObject* peers = PyTuple_GET_ITEM(files, 3);
        // When the peers item is None, the loop body never runs.
        for (Py_ssize_t i = 0; peers != Py_None && i < PyTuple_GET_SIZE(peers); ++i) {
            c.peers.emplace_back(PyUnicode_AsUTF8(PyTuple_GET_ITEM(peers, i)));
        }
        files_from = "set_certificates()";
    } else {
        // The pointers follow the order of kCertificateVariables, so entry i is filled from
        // variable i; an empty variable counts as unset.
        std::string* fields[3] = {&c.ca_file, &c.certificate_file, &c.private_key_file};
        int found = 0;
        for (int i = 0; i < 3; ++i) {
            const char* env = std::getenv(kCertificateVariables[i]);
            if (env && *env) {
                *fields[i] = env;
                ++found;
            }
        }
        // Example: with only TANDRIL_CA_FILE and TANDRIL_CERT_FILE set, found is 2 and the message
        // says 2 are set.
        if (found != 0 && found != 3) {
            py::raise(PyExc_ValueError,
                      "set all three of TANDRIL_CA_FILE, TANDRIL_CERT_FILE and TANDRIL_CERT_KEY_FILE, "
                      "or none of them (%d are set)",
                      found);
        }
        if (found == 3) files_from = "TANDRIL_CA_FILE, TANDRIL_CERT_FILE and TANDRIL_CERT_KEY_FILE";
    }
    if (key_from && files_from) {
        py::raise(PyExc_ValueError,
                  "both a key (from %s) and certificates (from %s) are set; a connection "
                  "authenticates one way: remove one of them",
                  key_from, files_from);
    }
    // The both-set case has already raised, so at most one of the two assignments runs.
    if (key_from) c.kind = tls::Credentials::Kind::Key;
    if (files_from) c.kind = tls::Credentials::Kind::Certificates;
    // The allowed peers of set_certificates() come first; without them, the variable's.
    if (const char* env = std::getenv("TANDRIL_PEERS"); env && *env && c.peers.empty()) {
        // TANDRIL_PEERS without certificates is refused, and the message says whether a key or
        // nothing at all authenticates this process.
        if (!files_from) {
            py::raise(PyExc_ValueError,
                      "TANDRIL_PEERS lists the names that peers' certificates must carry, but this "
                      "process authenticates %s: unset TANDRIL_PEERS, or authenticate with certificates",
                      key_from ? "with a key, which names nobody" : "with neither key nor certificates");
        }
        c.peers = peers_from_environment(env);
    }
    return c;
}

constexpr std::uint64_t kMaxSpinWait = 100000;  // 0.1 s: beyond that, sleeping is cheaper

// Same integer checks as set_frame_limit_impl. The bound kMaxSpinWait makes the cast to 32 bits
// lossless.
Ref set_spin_wait_impl(py::Call& c) {
    Ref n = Ref::steal(PyNumber_Index(c[0]));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::Error();
    if (overflow || v < 0 || static_cast<std::uint64_t>(v) > kMaxSpinWait) {
        py::raise(PyExc_ValueError, "the spin wait must be between 0 and %llu microseconds, not %S",
                  static_cast<unsigned long long>(kMaxSpinWait), n.get());
    }
    connect::set_spin_wait(static_cast<std::uint32_t>(v));
    return py::none();
}

Ref spin_wait_impl(py::Call&) { return Ref::steal(PyLong_FromUnsignedLong(connect::spin_wait())); }

// An unset or empty variable leaves the current setting. Otherwise the whole value must be decimal
// digits from 0 to kMaxSpinWait; a leading minus is refused because strtoull would wrap it.
void apply_spin_setting() {
    const char* env = std::getenv("TANDRIL_SPIN_WAIT_US");
    if (!env || !*env) return;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(env, &end, 10);
    if (*env == '-' || end == env || *end != '\0' || errno != 0 || v > kMaxSpinWait) {
        py::raise(PyExc_ValueError, "TANDRIL_SPIN_WAIT_US must be between 0 and %llu microseconds, not '%s'",
                  static_cast<unsigned long long>(kMaxSpinWait), env);
    }
    connect::set_spin_wait(static_cast<std::uint32_t>(v));
}

// Read by tandril.host for every request it serves; nothing in this module depends on it.
std::atomic<bool> g_nearby_workers{true};

// PyObject_IsTrue takes any object's truth value, so 0, '' or None turn it off, and -1 means the
// truth test raised. The flag is read and written on its own, so relaxed ordering is used.
Ref set_nearby_workers_impl(py::Call& c) {
    int enabled = PyObject_IsTrue(c[0]);
    if (enabled < 0) throw py::Error();
    g_nearby_workers.store(enabled != 0, std::memory_order_relaxed);
    return py::none();
}

Ref nearby_workers_impl(py::Call&) { return py::boolean(g_nearby_workers.load(std::memory_order_relaxed)); }

// Only exactly '0' or '1' is accepted; ' 1' or 'true' raise.
void apply_nearby_workers_setting() {
    const char* env = std::getenv("TANDRIL_NEARBY_WORKERS");
    if (!env || !*env) return;
    if (std::strcmp(env, "0") != 0 && std::strcmp(env, "1") != 0)
        py::raise(PyExc_ValueError, "TANDRIL_NEARBY_WORKERS must be 0 or 1, not '%s'", env);
    g_nearby_workers.store(*env == '1', std::memory_order_relaxed);
}

// Off unless the variable asks for it: importing the package changes nothing in malloc.
void apply_memory_setting() {
    const char* env = std::getenv("TANDRIL_MEMORY_REUSE");
    if (!env || !*env) return;
    std::uint64_t nbytes = 0;
    if (!parse_size(env, nbytes)) {
        py::raise(PyExc_ValueError,
                  "TANDRIL_MEMORY_REUSE must be a number of bytes, optionally with K, M or G "
                  "(0 turns it off), not '%s'",
                  env);
    }
    set_memory_reuse(nbytes, "TANDRIL_MEMORY_REUSE");
}

// The environment settings are applied first, and each raises on a bad value, so a wrong variable
// fails here before any function is defined.
void define_settings(py::ModuleBuilder& m) {
    apply_memory_setting();
    apply_spin_setting();
    apply_nearby_workers_setting();
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    m.def({.name = "set_frame_limit",
           .params = {"nbytes"},
           .impl = set_frame_limit_impl,
           .annotations = py::annotations({{"nbytes", int_type}, {"return", Py_None}}),
           .doc = "Set the largest payload, in bytes, that this process sends or accepts.\n"
                  "\n"
                  "One setting for every connection of the process; default 16 GiB. A longer\n"
                  "frame from a peer breaks its connection before anything is allocated for it."});
    PyObject* float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);
    Ref key_types = py::new_tuple({reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                   reinterpret_cast<PyObject*>(&PyBytes_Type), Py_None});
    // Subscripting typing.Union with the tuple gives Union[str, bytes, None], which serves only as
    // the annotation of set_key's parameter.
    Ref key_type = Ref::steal(PyObject_GetItem(py::import_from("typing", "Union").get(), key_types.get()));
    m.def({.name = "set_key",
           .params = {"key"},
           .impl = set_key_impl,
           .annotations = py::annotations({{"key", key_type.get()},
                                           {"return", Py_None}}),
           .doc = "Set the key with which this process authenticates its connections.\n"
                  "\n"
                  "`key` is str (used as UTF-8) or bytes; None clears it, and the environment\n"
                  "variable TANDRIL_KEY is then read when a connection opens. Every participant\n"
                  "and the coordinator must hold the same key; new_key() makes a strong one.\n"
                  "With a key, every connection runs TLS 1.3 with a pre-shared key derived from\n"
                  "it by scrypt (once per process, about 0.4 s): both ends prove that they hold\n"
                  "it before anything is received, and the traffic is encrypted. Without a key\n"
                  "or certificates, only peers on this host are accepted. The key is never shown."});
    // Union[str, os.PathLike, None], the annotation of each of the three certificate paths.
    Ref path_type = Ref::steal(PyObject_GetItem(
        py::import_from("typing", "Union").get(),
        py::new_tuple({reinterpret_cast<PyObject*>(&PyUnicode_Type), py::import_from("os", "PathLike").get(),
                       Py_None})
            .get()));
    // Union[Iterable[str], None] for peers; like every annotation here, it documents the type and
    // does not check it.
    Ref peers_type = Ref::steal(PyObject_GetItem(
        py::import_from("typing", "Union").get(),
        py::new_tuple({Ref::steal(PyObject_GetItem(py::import_from("typing", "Iterable").get(),
                                                   reinterpret_cast<PyObject*>(&PyUnicode_Type)))
                           .get(),
                       Py_None})
            .get()));
    m.def({.name = "set_certificates",
           .params = {"ca_file", "cert_file", "key_file", "peers"},
           .impl = set_certificates_impl,
           .defaults = py::defaults({Py_None, Py_None, Py_None, Py_None}),
           .annotations = py::annotations({{"ca_file", path_type.get()},
                                           {"cert_file", path_type.get()},
                                           {"key_file", path_type.get()},
                                           {"peers", peers_type.get()},
                                           {"return", Py_None}}),
           .doc = "Authenticate this process's connections with certificates (mutual TLS 1.3).\n"
                  "\n"
                  "`ca_file`: PEM file of the CA (or CAs) whose certificates this process\n"
                  "accepts; `cert_file`: this process's certificate (PEM, chain allowed);\n"
                  "`key_file`: its unencrypted private key (PEM). The files are read and checked\n"
                  "now (ValueError says what is wrong) and again when they change. Every peer\n"
                  "must present a valid certificate that chains to the CA and whose extended key\n"
                  "usage allows its role: clientAuth for the coordinator, serverAuth for a\n"
                  "participant (one certificate may allow both). `peers`: names (subject common\n"
                  "name or DNS name, ASCII case ignored) one of which a peer's certificate must\n"
                  "carry; None admits every such certificate from the CA, unless the environment\n"
                  "variable TANDRIL_PEERS (names separated by commas) lists them. All three files\n"
                  "None clears the setting, and the environment variables TANDRIL_CA_FILE,\n"
                  "TANDRIL_CERT_FILE and TANDRIL_CERT_KEY_FILE are then read when a connection\n"
                  "opens. A process authenticates with a key or with certificates, not both."});
    m.def({.name = "new_key",
           .params = {},
           .impl = new_key_impl,
           .annotations = py::annotations({{"return", reinterpret_cast<PyObject*>(&PyUnicode_Type)}}),
           .doc = "Return a new strong random key (32 random bytes, as URL-safe base64 text).\n"
                  "\n"
                  "For set_key() or TANDRIL_KEY on every participant and the coordinator:\n"
                  "python3 -c 'import tandril.connect as c; print(c.new_key())'"});
    m.def({.name = "set_handshake_timeout",
           .params = {"seconds"},
           .impl = set_handshake_timeout_impl,
           .annotations = py::annotations({{"seconds", float_type}, {"return", Py_None}}),
           .doc = "Set how long opening a connection may wait for the peer's handshake.\n"
                  "\n"
                  "One setting for the whole process; default 10 seconds. A peer that does not\n"
                  "answer in time is refused with AuthenticationError. A timeout longer than\n"
                  "the clock can count means no deadline."});
    m.def({.name = "set_memory_reuse",
           .params = {"nbytes"},
           .impl = set_memory_reuse_impl,
           .annotations = py::annotations({{"nbytes", int_type}, {"return", Py_None}}),
           .doc = "Keep up to `nbytes` of freed memory in this process for reuse; 0 turns it off.\n"
                  "\n"
                  "One setting for the whole process (the C library's malloc, so numpy's and torch's\n"
                  "allocations too); off unless asked for, here or with TANDRIL_MEMORY_REUSE (bytes, or\n"
                  "with K, M or G) when the module loads; at most 2 GiB - 1. Blocks smaller than\n"
                  "`nbytes` then come from the heap and return to it, so that the next round's buffers\n"
                  "reuse pages that are already mapped instead of paying first-touch page faults again.\n"
                  "The cost: up to `nbytes` of freed memory stays with the process; a thread checks once\n"
                  "a second and gives all of it back once more is free. Turning it off gives the\n"
                  "kept memory back and puts malloc's thresholds back where glibc starts them, but glibc\n"
                  "then no longer raises them by itself as large blocks are freed (no mallopt() setting\n"
                  "can undo that): until the process ends, every block over 128 KiB is mapped on its own.\n"
                  "Needs the GNU C library."});
    m.def({.name = "memory_reuse",
           .params = {},
           .impl = memory_reuse_impl,
           .annotations = py::annotations({{"return", int_type}}),
           .doc = "Return how many bytes of freed memory this process keeps for reuse (0: off)."});
    m.def({.name = "set_spin_wait",
           .params = {"microseconds"},
           .impl = set_spin_wait_impl,
           .annotations = py::annotations({{"microseconds", int_type}, {"return", Py_None}}),
           .doc = "Set how long a thread that finds nothing to read keeps looking before it sleeps.\n"
                  "\n"
                  "One setting for the whole process, in microseconds (0 to 100000); default\n"
                  "100, or TANDRIL_SPIN_WAIT_US when the module loads; 0 sleeps at once. A\n"
                  "reply or the next request often comes within that time, and a thread that\n"
                  "slept must be woken, which costs more than the look: tiny calls get faster.\n"
                  "The cost: up to that much CPU time per wait that finds nothing (the thread\n"
                  "yields the CPU between looks, without the GIL)."});
    m.def({.name = "spin_wait",
           .params = {},
           .impl = spin_wait_impl,
           .annotations = py::annotations({{"return", int_type}}),
           .doc = "Return how long, in microseconds, a reading thread looks before it sleeps."});
    PyObject* bool_type = reinterpret_cast<PyObject*>(&PyBool_Type);
    m.def({.name = "set_nearby_workers",
           .params = {"enabled"},
           .impl = set_nearby_workers_impl,
           .annotations = py::annotations({{"enabled", bool_type}, {"return", Py_None}}),
           .doc = "Keep a participant's idle pool workers on the CPU of its receiving thread, or not.\n"
                  "\n"
                  "One setting for the whole process; default on, or TANDRIL_NEARBY_WORKERS (0 or\n"
                  "1) when the module loads. A worker that has sent its reply waits for the next\n"
                  "request on the CPU where requests arrive, so that handing it a request wakes no\n"
                  "idle CPU. Before a request is decoded and the served function runs, the worker\n"
                  "has the CPUs it had before again: served code never runs pinned. The cost: three\n"
                  "system calls per request, and an idle worker that waits its turn when that CPU\n"
                  "is busy."});
    m.def({.name = "nearby_workers",
           .params = {},
           .impl = nearby_workers_impl,
           .annotations = py::annotations({{"return", bool_type}}),
           .doc = "Return whether idle pool workers wait on the CPU of the receiving thread."});
    m.def({.name = "handshake_timeout",
           .params = {},
           .impl = handshake_timeout_impl,
           .annotations = py::annotations({{"return", float_type}}),
           .doc = "Return how long, in seconds, opening a connection waits for the handshake."});
    m.def({.name = "frame_limit",
           .params = {},
           .impl = frame_limit_impl,
           .annotations = py::annotations({{"return", int_type}}),
           .doc = "Return the largest payload, in bytes, that this process sends or accepts."});
}

}  // namespace tandril::connect
