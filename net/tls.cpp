// TLS over OpenSSL: the server context and the per-connection session. The
// only file that includes the library's headers, so the rest of the server
// never depends on them.
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <mutex>

#include "foundation/ini_store.h"

namespace kestrune::net {

// Loads a certificate and key into a reference-counted OpenSSL context, keeps one such context for
// the whole process behind a mutex, and runs server-side sessions on sockets that the caller owns.
// tls_server_setup() fills the shared slot, tls_server_context() hands out a reference to it, and
// TlsSession::server() ties that reference to one socket. From then on the handshake, reads and
// writes pass their raw OpenSSL result through finish(), which turns it into progress, a direction
// to wait for, or an end. The shut flag in State decides whether shutdown() may still send a close
// alert.
class TlsContext {
 public:
  explicit TlsContext(SSL_CTX* context) : context_(context) {}
  ~TlsContext() { SSL_CTX_free(context_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return context_; }

 private:
  SSL_CTX* context_;
};

struct TlsSession::State {
  SSL* ssl = nullptr;
  // Keeps the context alive while a session uses it, even when a reload
  // replaces the process-wide one.
  std::shared_ptr<TlsContext> context_holder;
  bool shut = false;
  bool client = false;
  // SSL_free() runs in the destructor body, before the member context_holder lets go of its
  // reference, so the context outlives the session object. It sends nothing to the peer.
  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

namespace {

std::mutex server_mutex;
// Callers must hold server_mutex for as long as they use the returned reference.
std::shared_ptr<TlsContext>& server_slot() {
  static std::shared_ptr<TlsContext> context;
  return context;
}

std::mutex client_mutex;
std::shared_ptr<TlsContext>& client_slot() {
  static std::shared_ptr<TlsContext> context;
  return context;
}
TlsPeerCheck& client_check() {
  static TlsPeerCheck check;
  return check;
}
// Why the last set-up failed: connects then fail with it instead of
// quietly trusting the system store in place of the named CA file.
std::string& client_refusal() {
  static std::string reason;
  return reason;
}

bool is_address(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// The library's queued reasons as one line (the last one is the most
// specific); `fallback` when the queue is empty.
std::string library_error(const char* fallback) {
  std::string text;
  unsigned long code = 0;
  // ERR_get_error() removes the entry it returns, so the loop also leaves this thread's queue
  // empty.
  while ((code = ERR_get_error()) != 0) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text = line;
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

TlsFiles tls_files_from(const foundation::IniStore& settings) {
  TlsFiles files;
  files.cert_file = settings.get_or("tls_cert_file", "");
  files.key_file = settings.get_or("tls_key_file", "");
  files.ca_file = settings.get_or("tls_ca_file", "");
  return files;
}

std::shared_ptr<TlsContext> tls_load_server_context(const TlsFiles& files, std::string& error) {
  ERR_clear_error();
  if (files.cert_file.empty()) {
    error = "missing setting 'tls_cert_file'";
    return nullptr;
  }
  if (files.key_file.empty()) {
    error = "missing setting 'tls_key_file'";
    return nullptr;
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) {
    error = library_error("cannot create a TLS context");
    return nullptr;
  }
  // From here the shared pointer owns raw, so each early return below also frees the
  // half-configured context.
  auto context = std::make_shared<TlsContext>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  // Client-started renegotiation is a denial-of-service lever and no peer
  // of this server needs it.
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(raw, files.cert_file.c_str()) != 1) {
    error = "tls_cert_file '" + files.cert_file + "' cannot be used: " + library_error("unreadable");
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(raw, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "tls_key_file '" + files.key_file + "' cannot be used: " + library_error("unreadable");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    error = "tls_key_file '" + files.key_file + "' does not match tls_cert_file '" + files.cert_file + "'";
    return nullptr;
  }
  // The CA file completes the chain sent to clients (the library builds the
  // chain from the verify store when the certificate file holds none).
  if (!files.ca_file.empty() && SSL_CTX_load_verify_locations(raw, files.ca_file.c_str(), nullptr) != 1) {
    error = "tls_ca_file '" + files.ca_file + "' cannot be used: " + library_error("unreadable");
    return nullptr;
  }
  return context;
}

bool tls_server_setup(const foundation::IniStore& settings, std::string& error) {
  // Loading happens before the lock is taken, so file reads never hold up tls_server_context(),
  // and a failed load leaves the context already in use in place.
  std::shared_ptr<TlsContext> context = tls_load_server_context(tls_files_from(settings), error);
  if (!context) return false;
  std::lock_guard lock(server_mutex);
  server_slot() = std::move(context);
  return true;
}

std::shared_ptr<TlsContext> tls_server_context() {
  std::lock_guard lock(server_mutex);
  // The copy is made under the lock; the caller's reference stays valid after a later set-up or
  // clear.
  return server_slot();
}

void tls_server_clear() {
  std::lock_guard lock(server_mutex);
  server_slot().reset();
}

TlsPeerCheck tls_peer_check_from(const foundation::IniStore& settings) {
  TlsPeerCheck check;
  check.ca_file = settings.get_or("tls_client_ca_file", "");
  check.verify = settings.get_bool("tls_client_verify") >= 0;
  return check;
}

std::shared_ptr<TlsContext> tls_load_client_context(const TlsPeerCheck& check, std::string& error) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) {
    error = library_error("cannot create a TLS context");
    return nullptr;
  }
  auto context = std::make_shared<TlsContext>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (!check.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(raw, check.ca_file.c_str(), nullptr) != 1) {
      error = "tls_client_ca_file '" + check.ca_file + "' cannot be used: " + library_error("unreadable");
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    error = library_error("the system's CA certificates cannot be read");
    return nullptr;
  }
  SSL_CTX_set_verify(raw, check.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return context;
}

bool tls_client_setup(const TlsPeerCheck& check, std::string& error) {
  // The context itself is made on the first outgoing connection: loading a
  // CA store costs time that a start without outgoing TLS need not pay. A
  // CA file that cannot even be opened is reported at once.
  std::lock_guard lock(client_mutex);
  client_slot().reset();
  client_check() = check;
  client_refusal().clear();
  if (!check.ca_file.empty() && ::access(check.ca_file.c_str(), R_OK) != 0) {
    error = "tls_client_ca_file '" + check.ca_file + "' cannot be used: cannot be read";
    client_refusal() = error;
    return false;
  }
  return true;
}

std::shared_ptr<TlsContext> tls_client_context(std::string& error) {
  std::lock_guard lock(client_mutex);
  if (!client_refusal().empty()) {
    error = client_refusal();
    return nullptr;
  }
  if (!client_slot()) {
    client_slot() = tls_load_client_context(client_check(), error);
    if (!client_slot()) client_refusal() = error;
  }
  return client_slot();
}

void tls_client_clear() {
  std::lock_guard lock(client_mutex);
  client_slot().reset();
  client_check() = TlsPeerCheck{};
  client_refusal().clear();
}

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because State is complete only in this file, and unique_ptr needs the complete type
// to delete it.
TlsSession::~TlsSession() = default;

std::unique_ptr<TlsSession> TlsSession::server(std::shared_ptr<TlsContext> context, int socket,
                                               std::string& error) {
  ERR_clear_error();
  if (!context) {
    error = "TLS is not set up (tls_cert_file, tls_key_file)";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->ssl = SSL_new(context->get());
  state->context_holder = std::move(context);
  // On failure the local state frees the SSL object. SSL_set_fd() does not take over the socket,
  // so closing it stays with the caller on every path.
  if (state->ssl == nullptr || SSL_set_fd(state->ssl, socket) != 1) {
    error = library_error("cannot start a TLS session");
    return nullptr;
  }
  SSL_set_accept_state(state->ssl);
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(state)));
}

std::unique_ptr<TlsSession> TlsSession::client(std::shared_ptr<TlsContext> context, int socket,
                                               const std::string& host, std::string& error) {
  ERR_clear_error();
  if (!context) {
    if (error.empty()) error = "TLS client is not set up";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->client = true;
  state->ssl = SSL_new(context->get());
  state->context_holder = std::move(context);
  if (state->ssl == nullptr || SSL_set_fd(state->ssl, socket) != 1) {
    error = library_error("cannot start a TLS session");
    return nullptr;
  }
  // The certificate must name what was dialled: a DNS name (also sent as
  // the server name, so a host of many names picks the right one) or an
  // address, which certificates carry apart from names.
  bool named = false;
  if (is_address(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), host.c_str()) == 1;
  } else if (!host.empty()) {
    named = SSL_set1_host(state->ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(state->ssl, host.c_str()) == 1;
  }
  if (!named) {
    error = "cannot check the peer's certificate for the host '" + host + "'";
    return nullptr;
  }
  SSL_set_connect_state(state->ssl);
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(state)));
}

long TlsSession::finish(int result, std::string& error, bool reading) {
  wait_ = Wait::kNone;
  if (result > 0) return result;
  switch (SSL_get_error(state_->ssl, result)) {
    case SSL_ERROR_WANT_READ:
      wait_ = Wait::kRead;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      wait_ = Wait::kWrite;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      error = "TLS connection closed by the peer";
      state_->shut = !reading;
      return 0;
    case SSL_ERROR_SYSCALL:
      // A peer that drops the socket without its close alert.
      state_->shut = true;
      error = library_error("connection closed during TLS");
      return 0;
    default: {
      state_->shut = true;
      error = library_error("TLS failure");
      long verified = state_->client ? SSL_get_verify_result(state_->ssl) : X509_V_OK;
      if (verified != X509_V_OK)
        error = std::string("the peer's certificate is refused: ") + X509_verify_cert_error_string(verified);
      return 0;
    }
  }
}

int TlsSession::handshake(std::string& error) {
  // SSL_get_error() also looks at this thread's error queue, so an entry left by another session
  // would make a plain wait look like a failure. The queue is therefore emptied before each
  // operation that finish() judges.
  ERR_clear_error();
  long got = finish(SSL_do_handshake(state_->ssl), error, false);
  if (got > 0) return 1;
  return got < 0 ? -1 : 0;
}

long TlsSession::read(void* buffer, std::size_t size, std::string& error) {
  ERR_clear_error();
  int want = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  return finish(SSL_read(state_->ssl, buffer, want), error, true);
}

long TlsSession::write(const void* bytes, std::size_t length, std::string& error) {
  ERR_clear_error();
  // OpenSSL takes an int, so a 3 GiB request is cut to 2147483647 bytes and the caller sends the
  // rest by the returned count. After -1 the call has to be repeated with the same buffer and
  // length, since the context enables no moving write buffer.
  int want = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
  return finish(SSL_write(state_->ssl, bytes, want), error, false);
}

// If a 16384-byte record is read into a 4096-byte buffer, 12288 bytes stay here while the socket
// may show nothing to read, so ask this before polling.
bool TlsSession::pending() const { return SSL_pending(state_->ssl) > 0; }

void TlsSession::shutdown() {
  if (state_->shut) return;
  // Set before the attempt, so a second call does nothing even if the alert could not be sent.
  state_->shut = true;
  ERR_clear_error();
  SSL_shutdown(state_->ssl);
  ERR_clear_error();
}

std::string TlsSession::protocol() const { return SSL_get_version(state_->ssl); }

}  // namespace kestrune::net
