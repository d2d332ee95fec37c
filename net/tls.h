// TLS for the channel: the server certificate the "ldaps" and "https"
// modules and the LDAP StartTLS operation present, and the per-connection
// TLS state a channel reads and writes through once its handshake is done.
//
// The one idea: this file pair is the only place that knows the TLS library.
// Everything above it sees an opaque context (loaded once from the settings
// "tls_cert_file", "tls_key_file" and optional "tls_ca_file") and a session
// that reads and writes application bytes on a non-blocking socket, telling
// the caller when it must wait for the socket to become readable or writable.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kestrune::foundation {
class IniStore;
}

namespace kestrune::net {

// The server side of TLS: certificate, key and protocol limits (TLS 1.2 and
// 1.3 only). Shared by every connection that accepts TLS.
class TlsContext;

struct TlsFiles {
  std::string cert_file;  // PEM certificate (chain) presented to clients
  std::string key_file;   // PEM private key of that certificate
  std::string ca_file;    // optional: CA certificates that complete the chain
};

// Reads the three settings; the certificate and key are required.
TlsFiles tls_files_from(const foundation::IniStore& settings);

// Loads a server context; null with a one-line reason in `error` when a
// setting is missing or a file cannot be read or does not fit its key.
std::shared_ptr<TlsContext> tls_load_server_context(const TlsFiles& files, std::string& error);

// The process-wide server context that the channel's TLS accept uses. Set up
// by the TLS module types and by the first LDAP module when a certificate is
// configured; replaced by every later successful set-up.
bool tls_server_setup(const foundation::IniStore& settings, std::string& error);
std::shared_ptr<TlsContext> tls_server_context();
// Forgets the process-wide context (tests; a reload sets it up again).
void tls_server_clear();

// The client side (the directory pull over ldaps://, the mail sender's
// STARTTLS): whom this server believes when it connects out. The peer's
// certificate must chain to the CA file, or to the system's store when no
// file is named, and must name the host that was dialled; only an explicit
// "tls_client_verify" of no turns the check off.
struct TlsPeerCheck {
  std::string ca_file;  // PEM CA certificates; empty: the system's store
  bool verify = true;
};

// Reads "tls_client_ca_file" and "tls_client_verify".
TlsPeerCheck tls_peer_check_from(const foundation::IniStore& settings);
// A client context; null with a one-line reason when the CA file is unusable.
std::shared_ptr<TlsContext> tls_load_client_context(const TlsPeerCheck& check, std::string& error);
// The process-wide client context that Channel::tls_connect uses, made on
// the first connect from the last set-up (without one: verify against the
// system store). A set-up or a first connect that failed keeps refusing
// with its reason until the next set-up.
bool tls_client_setup(const TlsPeerCheck& check, std::string& error);
std::shared_ptr<TlsContext> tls_client_context(std::string& error);
void tls_client_clear();

// One connection's TLS state over a socket that the caller keeps owning.
class TlsSession {
 public:
  // What an operation that made no progress waits for.
  enum class Wait { kNone, kRead, kWrite };

  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Starts the server side on `socket` (which must be non-blocking). The
  // handshake itself is driven by handshake().
  static std::unique_ptr<TlsSession> server(std::shared_ptr<TlsContext> context, int socket, std::string& error);
  // Starts the client side on `socket` for `host` (a name or an address),
  // which the peer's certificate must name when the context verifies.
  static std::unique_ptr<TlsSession> client(std::shared_ptr<TlsContext> context, int socket, const std::string& host,
                                            std::string& error);

  // One step of the handshake: 1 done, 0 failed (`error` set; a refused
  // peer certificate says why), -1 wait as wait() says and call again.
  int handshake(std::string& error);
  // Positive: bytes moved. 0: the peer closed (read) or failed (`error`
  // set). -1: nothing moved, wait as wait() says and call again.
  long read(void* buffer, std::size_t size, std::string& error);
  long write(const void* bytes, std::size_t length, std::string& error);
  Wait wait() const { return wait_; }
  // Decrypted bytes held inside the session: readable without the socket.
  bool pending() const;
  // Sends the close alert once, without waiting for the peer's.
  void shutdown();
  // "TLSv1.3" and the like, for log lines.
  std::string protocol() const;

 private:
  struct State;
  explicit TlsSession(std::unique_ptr<State> state);
  long finish(int result, std::string& error, bool reading);
  std::unique_ptr<State> state_;
  Wait wait_ = Wait::kNone;
};

}  // namespace kestrune::net
