// TLS 1.3 for connections that authenticate, through OpenSSL: it does the handshake, the
// encryption and the integrity of every byte after it.
//
// Two ways to authenticate:
// - a shared key: the user's text goes through scrypt (memory-hard, once per key and
//   process) and the result is a TLS 1.3 external pre-shared key, used with an ephemeral
//   (EC)DHE exchange, so that the traffic keys are forward secret and a recorded or
//   provoked handshake costs an attacker one scrypt per guessed key;
// - certificates (mutual TLS): each end presents its certificate and private key and
//   accepts a peer whose certificate chains to the CA file and whose extended key usage
//   allows the peer's role: a participant (the TLS server) accepts as its coordinator only
//   a certificate for TLS client authentication, and a coordinator (the TLS client) accepts
//   as a participant only one for TLS server authentication, so that a participant's
//   certificate cannot act as the coordinator. Optionally, only peers whose certificate
//   names one of a list of allowed names (subject common name or DNS name).
//
// No Python in here; the channel calls a Session with the embedding's lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connect/wire.hpp"

typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace tandril::connect::tls {

// How this process authenticates its connections.
struct Credentials {
    enum class Kind : std::uint8_t { None, Key, Certificates };
    Kind kind = Kind::None;
    std::string key;  // the shared key's text (Kind::Key)
    std::string ca_file, certificate_file, private_key_file;  // Kind::Certificates
    // Kind::Certificates: the names a peer's certificate must carry one of; empty: any.
    std::vector<std::string> peers;
};

wire::Authentication authentication_of(Credentials::Kind kind) noexcept;
// "a shared key" or "certificates", as messages say it.
const char* describe(wire::Authentication a) noexcept;

// The OpenSSL configuration for one set of credentials, shared by the connections that use
// them and kept for the next ones.
class Context;

// Finds or builds the context for `credentials`. The first call for a key runs scrypt
// (about 0.4 s and 128 MiB); the first call for certificates reads and checks the three
// files (again when one of them changes). Null, with `error` saying what to fix, when the
// files cannot be used.
std::shared_ptr<Context> context_for(const Credentials& credentials, std::string& error);

// A strong random key: 32 bytes from OpenSSL's generator, as URL-safe base64 text.
std::string new_key();

// The socket under a Session, and the bytes read from it ahead of the handshake.
struct Transport;

// One TLS connection over a socket's descriptor. Not thread-safe: the channel serialises
// its calls. Every call returns at once: Again means that the socket must first become
// readable (`wants_write` false) or writable (true).
class Session {
public:
    enum class Result { Ok, Again, Closed, Failed };

    // `preread`: bytes that the channel read from the socket ahead of the TLS handshake
    // and that belong to it.
    Session(std::shared_ptr<Context> context, int fd, bool client, std::string preread);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Result handshake();
    // Ok: `got` > 0 bytes were read.
    Result read(char* buf, std::size_t len, std::size_t& got);
    // Ok: all `len` bytes were taken. Again: retry with the same bytes once the socket is ready.
    Result write(const void* buf, std::size_t len, std::size_t& sent);

    bool wants_write() const noexcept { return wants_write_; }
    // After Failed: what went wrong, said for the user, and whether it is a refusal (the
    // peer failed to authenticate or refused this end) rather than a broken stream.
    const std::string& failure() const noexcept { return failure_; }
    bool refusal() const noexcept { return refusal_; }
    // After Failed: whether the failure is about keys or certificates, which a setting mends.
    bool credentials_problem() const noexcept { return credentials_; }
    // The errno value of a failed socket call, or 0.
    int socket_error() const noexcept;

private:
    Result settle(int rc, const char* doing);
    // Who issued the certificate that the peer presented, for a refusal's message: the
    // verification callback notes it, since OpenSSL keeps no certificate that failed.
    std::string issuer_of_peer(long verify_result) const;
    // OpenSSL's verification callback: notes the issuer of a certificate that failed, and
    // refuses a valid one that lacks the usage of the peer's role or an allowed name.
    static int check_peer(int ok, X509_STORE_CTX* store);
    // Why the peer's certificate does not allow the peer's role, or empty when it does.
    std::string role_problem(X509* certificate) const;
    // Why the peer's certificate names none of the allowed peers, or empty when it does
    // (or when any peer is allowed).
    std::string name_problem(X509* certificate) const;

    std::shared_ptr<Context> context_;
    std::unique_ptr<Transport> transport_;
    SSL* ssl_ = nullptr;
    bool client_;
    bool accepted_ = false;  // the peer accepted this end, as far as this end can know
    Result deferred_ = Result::Ok;  // an end or failure that read() reports next
    std::string peer_issuer_;
    std::string peer_unsuitable_;  // what role_problem() or name_problem() found, for the refusal
    bool wants_write_ = false;
    bool refusal_ = false;
    bool credentials_ = false;
    std::string failure_;
};

}  // namespace tandril::connect::tls
