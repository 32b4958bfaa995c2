#include "connect/tls.hpp"

#include "connect/memory.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

namespace tandril::connect::tls {

class Context {
public:
    Context(SSL_CTX* ctx, Credentials::Kind kind) : ctx(ctx), kind(kind) {}
    ~Context() {
        SSL_CTX_free(ctx);
        OPENSSL_cleanse(psk, sizeof psk);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    SSL_CTX* const ctx;
    const Credentials::Kind kind;
    unsigned char psk[32] = {};
    std::vector<std::string> peers;  // Credentials::peers
};

namespace {

// scrypt's cost: 2^17 blocks of 1 KiB (128 MiB), about 0.4 s on one core here. The salt is
// fixed because both ends must derive the same key without talking first; what it buys is
// a derivation that serves nothing but this package.
constexpr std::uint64_t kScryptN = std::uint64_t{1} << 17;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr char kScryptSalt[] = "tandril shared key, TLS 1.3 external PSK, v1";
constexpr unsigned char kPskIdentity[] = "tandril-psk";
constexpr std::size_t kPskIdentitySize = sizeof kPskIdentity - 1;
// TLS_AES_128_GCM_SHA256, the suite the pre-shared key is bound to.
constexpr unsigned char kPskSuite[2] = {0x13, 0x01};
constexpr char kKeySuites[] = "TLS_AES_128_GCM_SHA256";
constexpr char kCertificateSuites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// OpenSSL reads ahead this much, so that a large payload takes few system calls. Larger
// buffers measured slower on loopback (256 KiB: about a fifth less throughput, 1 MiB half),
// most likely because what one read brings in no longer stays in the core's cache until
// OpenSSL decrypts it.
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kCachedContexts = 4;
// At most this much is decrypted per read call.
constexpr std::size_t kReadBatch = 1024 * 1024;
// A server that verifies its peers needs a session context, cache or not, and the
// pre-shared key's session must carry the same.
constexpr unsigned char kSessionContext[] = "tandril";

std::string openssl_reason() {
    unsigned long code = ERR_peek_last_error();
    const char* text = code ? ERR_reason_error_string(code) : nullptr;
    std::string out = text ? text : "unknown OpenSSL error";
    ERR_clear_error();
    return out;
}

// Empties this thread's OpenSSL error queue into a list, oldest first.
std::vector<unsigned long> take_errors() {
    std::vector<unsigned long> errors;
    while (unsigned long code = ERR_get_error()) errors.push_back(code);
    return errors;
}

// PEM marks an encrypted key in its header, whichever cipher protects it.
bool encrypted_pem(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    for (int i = 0; i < 4 && std::getline(in, line); ++i) {
        if (line.find("ENCRYPTED") != std::string::npos) return true;
    }
    return false;
}

bool contains(const std::vector<unsigned long>& errors, int lib, int reason) {
    return std::any_of(errors.begin(), errors.end(), [&](unsigned long e) {
        return ERR_GET_LIB(e) == lib && ERR_GET_REASON(e) == reason;
    });
}

SSL_SESSION* psk_session(SSL* ssl) {
    auto* context = static_cast<Context*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kPskSuite);
    SSL_SESSION* session = SSL_SESSION_new();
    if (!context || !cipher || !session || !SSL_SESSION_set1_master_key(session, context->psk, sizeof context->psk) ||
        !SSL_SESSION_set_cipher(session, cipher) || !SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) ||
        !SSL_SESSION_set1_id_context(session, kSessionContext, sizeof kSessionContext - 1)) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    return session;
}

int use_psk(SSL* ssl, const EVP_MD* md, const unsigned char** id, std::size_t* id_len, SSL_SESSION** out) {
    *out = nullptr;
    *id = nullptr;
    *id_len = 0;
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kPskSuite);
    // After a HelloRetryRequest the key must fit the chosen suite's hash.
    if (cipher && md && SSL_CIPHER_get_handshake_digest(cipher) != md) return 1;
    SSL_SESSION* session = psk_session(ssl);
    if (!session) return 0;
    *out = session;
    *id = kPskIdentity;
    *id_len = kPskIdentitySize;
    return 1;
}

int find_psk(SSL* ssl, const unsigned char* id, std::size_t id_len, SSL_SESSION** out) {
    *out = nullptr;
    if (id_len != kPskIdentitySize || std::memcmp(id, kPskIdentity, id_len) != 0) return 1;
    *out = psk_session(ssl);
    return *out ? 1 : 0;
}

// An encrypted private key would make OpenSSL ask for its password on the terminal.
int no_password(char*, int, int, void*) { return 0; }

SSL_CTX* new_ssl_ctx(const char* suites) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, suites);
    // No resumption: tickets would only add messages after the handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    // A peer that goes away without close_notify ends the stream like a TCP close; the
    // channel's framing knows whether that cut a frame.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // No partial writes: a large payload goes out in one call that resumes after each wait,
    // not in one call per record.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadBuffer);
    // Every peer must authenticate. With a shared key no certificate is ever exchanged, and
    // the empty trust store makes a peer that offers one instead fail.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_default_passwd_cb(ctx, no_password);
    return ctx;
}

std::shared_ptr<Context> key_context(const std::string& key, std::string& error) {
    SSL_CTX* ctx = new_ssl_ctx(kKeySuites);
    if (!ctx) {
        error = "cannot set up TLS: " + openssl_reason();
        return nullptr;
    }
    auto context = std::make_shared<Context>(ctx, Credentials::Kind::Key);
    const std::uint64_t maxmem = 2 * 128 * kScryptN * kScryptR * kScryptP;
    const int derived = EVP_PBE_scrypt(key.data(), key.size(), reinterpret_cast<const unsigned char*>(kScryptSalt),
                                       sizeof kScryptSalt - 1, kScryptN, kScryptR, kScryptP, maxmem, context->psk,
                                       sizeof context->psk);
    // scrypt's 128 MiB is needed once; with the heap tuned to keep freed memory (or by the
    // user's own malloc settings) it would stay with the process for good.
    release_free_memory();
    if (!derived) {
        error = "cannot derive the TLS key from the shared key (scrypt needs 128 MiB): " + openssl_reason();
        return nullptr;
    }
    SSL_CTX_set_app_data(ctx, context.get());
    SSL_CTX_set_psk_use_session_callback(ctx, use_psk);
    SSL_CTX_set_psk_find_session_callback(ctx, find_psk);
    return context;
}

std::string file_problem(const std::string& what, const std::string& path, std::string reason = openssl_reason()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) reason = std::strerror(errno);
    return "cannot use " + what + " " + path + ": " + reason;
}

std::shared_ptr<Context> certificate_context(const Credentials& c, std::string& error) {
    SSL_CTX* ctx = new_ssl_ctx(kCertificateSuites);
    if (!ctx) {
        error = "cannot set up TLS: " + openssl_reason();
        return nullptr;
    }
    auto context = std::make_shared<Context>(ctx, Credentials::Kind::Certificates);
    if (SSL_CTX_load_verify_locations(ctx, c.ca_file.c_str(), nullptr) != 1) {
        error = file_problem("the CA file", c.ca_file);
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, c.certificate_file.c_str()) != 1) {
        error = file_problem("the certificate file", c.certificate_file);
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, c.private_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        std::vector<unsigned long> errors = take_errors();
        if (encrypted_pem(c.private_key_file)) {
            error = "the private key file " + c.private_key_file +
                    " is encrypted; give tandril an unencrypted key file (and protect it with its "
                    "file permissions)";
        } else if (contains(errors, ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH) ||
                   contains(errors, ERR_LIB_SSL, SSL_R_PRIVATE_KEY_MISMATCH)) {
            error = "the private key in " + c.private_key_file + " does not belong to the certificate in " +
                    c.certificate_file;
        } else {
            const char* text = errors.empty() ? nullptr : ERR_reason_error_string(errors.back());
            error = file_problem("the private key file", c.private_key_file, text ? text : "unknown OpenSSL error");
        }
        return nullptr;
    }
    context->peers = c.peers;
    return context;
}

// Identifies the credentials in the cache: a digest of the key (never the key itself), or
// the files with what stat() says of them, so that a renewed certificate is read again.
std::string cache_id(const Credentials& c) {
    if (c.kind == Credentials::Kind::Key) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(c.key.data(), c.key.size(), digest, &n, EVP_sha256(), nullptr);
        return "key:" + std::string(reinterpret_cast<char*>(digest), n);
    }
    std::string id = "certificates:";
    for (const std::string* path : {&c.ca_file, &c.certificate_file, &c.private_key_file}) {
        struct stat st {};
        ::stat(path->c_str(), &st);
        id += *path + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
              std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
              std::to_string(st.st_mtim.tv_nsec) + '\0';
    }
    for (const std::string& peer : c.peers) id += "peer:" + peer + '\0';
    return id;
}

std::mutex g_cache_mu;
std::vector<std::pair<std::string, std::shared_ptr<Context>>> g_cache;  // most recent last

// ---- the socket under OpenSSL ----------------------------------------------------------

}  // namespace

struct Transport {
    int fd;
    std::string preread;
    std::size_t preread_pos = 0;
    int error = 0;  // errno of the last failed socket call
};

namespace {

// The channel's socket belongs to the user and may be in blocking mode; these calls never
// block, and never raise SIGPIPE.
int bio_read(BIO* bio, char* out, int len) {
    auto* t = static_cast<Transport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    if (t->preread_pos < t->preread.size()) {
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), t->preread.size() - t->preread_pos);
        std::memcpy(out, t->preread.data() + t->preread_pos, n);
        t->preread_pos += n;
        if (t->preread_pos == t->preread.size()) std::string().swap(t->preread);
        return static_cast<int>(n);
    }
    while (true) {
        ssize_t r = ::recv(t->fd, out, static_cast<std::size_t>(len), MSG_DONTWAIT);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        } else {
            t->error = errno;
        }
        return -1;
    }
}

int bio_write(BIO* bio, const char* in, int len) {
    auto* t = static_cast<Transport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    while (true) {
        ssize_t r = ::send(t->fd, in, static_cast<std::size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        } else {
            t->error = errno;
        }
        return -1;
    }
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tandril socket");
        if (m) {
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

std::string alert_text(int alert) {
    const char* text = SSL_alert_desc_string_long(alert);
    return std::string("TLS alert \"") + (text ? text : "unknown") + "\"";
}

bool not_tls(int reason) {
    switch (reason) {
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_RECORD_LENGTH_MISMATCH:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_UNEXPECTED_RECORD:
        case SSL_R_UNEXPECTED_MESSAGE:
        case SSL_R_BAD_PACKET_LENGTH:
        case SSL_R_LENGTH_MISMATCH:
        case SSL_R_BAD_RECORD_TYPE:
            return true;
        default:
            return false;
    }
}

}  // namespace

wire::Authentication authentication_of(Credentials::Kind kind) noexcept {
    return kind == Credentials::Kind::Certificates ? wire::Authentication::Certificates : wire::Authentication::Key;
}

const char* describe(wire::Authentication a) noexcept {
    return a == wire::Authentication::Certificates ? "certificates" : "a shared key";
}

std::shared_ptr<Context> context_for(const Credentials& credentials, std::string& error) {
    std::string id = cache_id(credentials);
    // Held while a context is built, so that concurrent connections derive a key once.
    std::lock_guard<std::mutex> lk(g_cache_mu);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->first == id) {
            std::rotate(it, it + 1, g_cache.end());
            return g_cache.back().second;
        }
    }
    ERR_clear_error();
    std::shared_ptr<Context> context = credentials.kind == Credentials::Kind::Key
                                           ? key_context(credentials.key, error)
                                           : certificate_context(credentials, error);
    if (!context) return nullptr;
    if (g_cache.size() == kCachedContexts) g_cache.erase(g_cache.begin());
    g_cache.emplace_back(std::move(id), context);
    return context;
}

std::string new_key() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    unsigned char text[4 * ((sizeof raw + 2) / 3) + 1];
    int n = EVP_EncodeBlock(text, raw, sizeof raw);
    OPENSSL_cleanse(raw, sizeof raw);
    std::string key(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
    OPENSSL_cleanse(text, sizeof text);
    key.erase(std::remove(key.begin(), key.end(), '='), key.end());
    std::replace(key.begin(), key.end(), '+', '-');
    std::replace(key.begin(), key.end(), '/', '_');
    return key;
}

// ---- Session -------------------------------------------------------------------------

Session::Session(std::shared_ptr<Context> context, int fd, bool client, std::string preread)
    : context_(std::move(context)), transport_(new Transport{fd, std::move(preread)}), client_(client) {
    ERR_clear_error();
    BIO_METHOD* method = socket_method();
    ssl_ = method ? SSL_new(context_->ctx) : nullptr;
    BIO* bio = ssl_ ? BIO_new(method) : nullptr;
    if (!bio) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        failure_ = "cannot set up TLS: " + openssl_reason();
        return;
    }
    BIO_set_data(bio, transport_.get());
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_app_data(ssl_, this);
    SSL_set_verify(ssl_, SSL_get_verify_mode(ssl_), check_peer);
    if (client_) {
        SSL_set_connect_state(ssl_);
    } else {
        SSL_set_accept_state(ssl_);
    }
}

Session::~Session() { SSL_free(ssl_); }

int Session::socket_error() const noexcept { return transport_->error; }

Session::Result Session::handshake() {
    if (!ssl_) return Result::Failed;
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    if (rc != 1) return settle(rc, "handshake");
    // OpenSSL's own checks already demand this; a handshake that got past them without
    // authenticating the peer must still not open the connection.
    bool authenticated = context_->kind == Credentials::Kind::Key
                             ? SSL_session_reused(ssl_) == 1
                             : SSL_get_verify_result(ssl_) == X509_V_OK && SSL_get0_peer_certificate(ssl_);
    if (!authenticated) {
        refusal_ = true;
        credentials_ = true;
        failure_ = context_->kind == Credentials::Kind::Key
                       ? "the peer finished the TLS handshake without the shared key"
                       : "the peer finished the TLS handshake without a valid certificate";
        return Result::Failed;
    }
    // A client learns that the server accepted it with the first data that comes.
    accepted_ = !client_;
    return Result::Ok;
}

Session::Result Session::read(char* buf, std::size_t len, std::size_t& got) {
    got = 0;
    if (deferred_ != Result::Ok) return std::exchange(deferred_, Result::Ok);
    // SSL_read_ex() hands out one record at a time; taking what is there in one call (up to
    // a bound, so that a writer waiting for the session is not kept out long) saves a call,
    // and the channel's checks around it, per 16 KiB.
    while (true) {
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl_, buf + got, len - got, &n) != 1) {
            Result r = settle(0, "read");
            if (got == 0) return r;
            // The bytes before an end or a failure are handed out first; the next call reports it.
            if (r == Result::Closed || r == Result::Failed) deferred_ = r;
            return Result::Ok;
        }
        accepted_ = true;
        got += n;
        if (got == len || got >= kReadBatch) return Result::Ok;
    }
}

Session::Result Session::write(const void* buf, std::size_t len, std::size_t& sent) {
    ERR_clear_error();
    int rc = SSL_write_ex(ssl_, buf, len, &sent);
    return rc == 1 ? Result::Ok : settle(0, "write");
}

std::string Session::issuer_of_peer(long verify_result) const {
    if (!peer_issuer_.empty()) return "it was issued by " + peer_issuer_;
    return X509_verify_cert_error_string(verify_result);
}

int Session::check_peer(int ok, X509_STORE_CTX* store) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* session = ssl ? static_cast<Session*>(SSL_get_app_data(ssl)) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!session || !leaf) return ok;
    char name[256] = {};
    if (!ok && session->peer_issuer_.empty() && X509_NAME_oneline(X509_get_issuer_name(leaf), name, sizeof name)) {
        session->peer_issuer_ = name;
    }
    if (X509_STORE_CTX_get_error_depth(store) != 0) return ok;
    // OpenSSL refuses a certificate whose extended key usage lacks the role's purpose by
    // itself (and says so in less detail); one without any passes its checks. The peer's
    // own certificate comes here with `ok` only once the chain's signatures and validity
    // have been checked, so its names can be trusted.
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (!ok) {
        if (X509_STORE_CTX_get_error(store) == X509_V_ERR_INVALID_PURPOSE) {
            session->peer_unsuitable_ = session->role_problem(certificate);
        }
        return 0;
    }
    // The peer learns which check failed from the alert: the role's comes as "unsupported
    // certificate", the allowed peers' as "handshake failure".
    session->peer_unsuitable_ = session->role_problem(certificate);
    int error = X509_V_ERR_INVALID_PURPOSE;
    if (session->peer_unsuitable_.empty()) {
        session->peer_unsuitable_ = session->name_problem(certificate);
        error = X509_V_ERR_APPLICATION_VERIFICATION;
    }
    if (session->peer_unsuitable_.empty()) return 1;
    X509_STORE_CTX_set_error(store, error);
    return 0;
}

namespace {

// The certificate's subject common names and DNS subject alternative names.
std::vector<std::string> names_of(X509* certificate) {
    std::vector<std::string> names;
    auto add = [&](const ASN1_STRING* text) {
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, text);
        if (n >= 0) names.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
    };
    X509_NAME* subject = X509_get_subject_name(certificate);
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        add(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    }
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
        const GENERAL_NAME* alternative = sk_GENERAL_NAME_value(alternatives, i);
        if (alternative->type == GEN_DNS) add(alternative->d.dNSName);
    }
    GENERAL_NAMES_free(alternatives);
    return names;
}

// Host names compare without regard to ASCII case; nothing else is folded.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// "a, b, c", each name in quotes and with control characters shown as '?'.
std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += '\'';
        for (char c : name) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        out += '\'';
    }
    return out;
}

}  // namespace

std::string Session::role_problem(X509* certificate) const {
    // OpenSSL checks the extended key usage only when a certificate carries one; without
    // this, any certificate from the CA (a participant's, say) could act as the coordinator.
    const std::uint32_t needed = client_ ? XKU_SSL_SERVER : XKU_SSL_CLIENT;
    const char* const role = client_ ? "a participant's" : "a coordinator's";
    const char* const usage = client_ ? "TLS server authentication (extended key usage serverAuth)"
                                      : "TLS client authentication (extended key usage clientAuth)";
    if (!(X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE)) {
        return std::string("the peer's certificate has no extended key usage, and ") + role +
               " certificate must allow " + usage + ": issue it with that usage";
    }
    if (!(X509_get_extended_key_usage(certificate) & needed)) {
        return std::string("the peer's certificate does not allow ") + usage + ", which " + role +
               " certificate needs: issue it with that usage";
    }
    return {};
}

std::string Session::name_problem(X509* certificate) const {
    const std::vector<std::string>& allowed = context_->peers;
    if (allowed.empty()) return {};
    std::vector<std::string> names = names_of(certificate);
    for (const std::string& name : names) {
        for (const std::string& peer : allowed) {
            if (same_name(name, peer)) return {};
        }
    }
    return "the peer's certificate names " + (names.empty() ? std::string("no common name or DNS name") : listed(names)) +
           ", none of which is among the allowed peers (" + listed(allowed) +
           "); if it belongs, add its name to set_certificates(peers=...) or TANDRIL_PEERS";
}

Session::Result Session::settle(int rc, const char* doing) {
    int e = SSL_get_error(ssl_, rc);
    switch (e) {
        case SSL_ERROR_WANT_READ:
            wants_write_ = false;
            return Result::Again;
        case SSL_ERROR_WANT_WRITE:
            wants_write_ = true;
            return Result::Again;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            return Result::Closed;
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            return transport_->error ? Result::Failed : Result::Closed;
        default:
            break;
    }
    // The first error from the TLS layer says the most; others come from the libraries under it.
    unsigned long code = 0, first_ssl = 0;
    while (unsigned long c = ERR_get_error()) {
        if (!code) code = c;
        if (!first_ssl && ERR_GET_LIB(c) == ERR_LIB_SSL) first_ssl = c;
    }
    if (first_ssl) code = first_ssl;
    const int reason = ERR_GET_REASON(code);
    const bool key = context_->kind == Credentials::Kind::Key;
    refusal_ = !accepted_;
    // Failures that a key or certificate setting can mend; the others are not about them.
    credentials_ = true;
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        long v = SSL_get_verify_result(ssl_);
        if (key) {
            failure_ = "the peer presented a certificate instead of proving the shared key";
        } else if (v == X509_V_ERR_CERT_HAS_EXPIRED) {
            failure_ = "the peer's certificate has expired";
        } else if ((v == X509_V_ERR_INVALID_PURPOSE || v == X509_V_ERR_APPLICATION_VERIFICATION) &&
                   !peer_unsuitable_.empty()) {
            failure_ = peer_unsuitable_;
        } else if (v == X509_V_ERR_CERT_NOT_YET_VALID) {
            failure_ = "the peer's certificate is not valid yet (check both hosts' clocks)";
        } else {
            failure_ = "the peer's certificate is unknown: it does not chain to this process's CA (" +
                       issuer_of_peer(v) + ")";
        }
    } else if (key && !accepted_ &&
               (reason == SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM || reason == SSL_R_NO_SHARED_CIPHER)) {
        // Without the key's PSK in its hello, the peer can only ask for a certificate.
        failure_ = "the peer did not offer the shared key";
    } else if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        failure_ = "the peer sent no certificate";
    } else if (reason == SSL_R_BINDER_DOES_NOT_VERIFY) {
        failure_ = "the peer holds another key: its proof of the shared key does not verify";
    } else if (reason == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC) {
        credentials_ = false;
        failure_ = "a TLS record from the peer failed its integrity check: the data was changed on the "
                   "way, and none of it was used";
    } else if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
        const int alert = reason - SSL_AD_REASON_OFFSET;
        const std::string said = alert_text(alert);
        switch (alert) {
            case SSL_AD_DECRYPT_ERROR:
            case SSL_AD_ILLEGAL_PARAMETER:
                failure_ = key && !accepted_
                               ? "the peer refused this process's proof of the key (" + said +
                                     "): the two hold different keys"
                               : "the peer could not verify this process's handshake (" + said + ")";
                break;
            case SSL_AD_UNKNOWN_CA:
            case SSL_AD_BAD_CERTIFICATE:
            case SSL_AD_CERTIFICATE_UNKNOWN:
                failure_ = "the peer does not accept this process's certificate (" + said +
                           "): it does not chain to the peer's CA";
                break;
            case SSL_AD_UNSUPPORTED_CERTIFICATE:
                failure_ = "the peer does not accept this process's certificate for its role (" + said +
                           (client_ ? "): the coordinator's certificate must allow TLS client authentication "
                                      "(extended key usage clientAuth)"
                                    : "): a participant's certificate must allow TLS server authentication "
                                      "(extended key usage serverAuth)");
                break;
            case SSL_AD_HANDSHAKE_FAILURE:
                failure_ = key ? "the peer ended the TLS connection (" + said + ")"
                               : "the peer refused this process's certificate (" + said +
                                     "): the peer may admit only certain names (its allowed peers), "
                                     "and this certificate's are not among them";
                break;
            case SSL_AD_CERTIFICATE_EXPIRED:
                failure_ = "the peer refused this process's certificate: it has expired (" + said + ")";
                break;
            case SSL_AD_CERTIFICATE_REQUIRED:
                failure_ = "the peer wants a certificate, and this process sent none (" + said + ")";
                break;
            case SSL_AD_BAD_RECORD_MAC:
                credentials_ = false;
                failure_ = "the peer found data from this process changed on the way (" + said + ")";
                break;
            case SSL_AD_PROTOCOL_VERSION:
                credentials_ = false;
                failure_ = "the peer does not speak TLS 1.3 (" + said + ")";
                break;
            default:
                credentials_ = false;
                failure_ = "the peer ended the TLS connection (" + said + ")";
                break;
        }
    } else if (!accepted_ && not_tls(reason)) {
        credentials_ = false;
        const char* text = ERR_reason_error_string(code);
        failure_ = std::string("the peer does not speak TLS (") + (text ? text : "unexpected bytes") + ")";
    } else {
        credentials_ = false;
        const char* text = code ? ERR_reason_error_string(code) : nullptr;
        failure_ = std::string("TLS ") + doing + " failed: " + (text ? text : "unknown OpenSSL error");
    }
    ERR_clear_error();
    return Result::Failed;
}

}  // namespace tandril::connect::tls
