// kms-dev-server: a local HTTPS key-management service for development and
// tests. It speaks the Encrypt and Decrypt actions of the KMS protocol,
// verifies every request's signature from what arrived on the wire, and wraps
// data keys with AES-256-GCM under a master key per keyring and key name.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tools/kms-dev-server/certificates.h"
#include "tools/kms-dev-server/dev_kms.h"
#include "tools/kms-dev-server/key_store.h"
#include "tools/kms-dev-server/options.h"

namespace {

using kms_dev::DevKms;
using kms_dev::Options;

// load_keys reads the key file, adds the --key keys that are missing and
// writes the file back when it gained any.
kms_dev::KeyStore load_keys(const Options& options) {
  kms_dev::KeyStore keys;
  if (!options.key_file.empty()) keys.load(options.key_file);
  bool added = false;
  for (const auto& id : options.keys) added = keys.ensure(id) || added;
  if (!options.key_file.empty() && added) keys.save(options.key_file);
  return keys;
}

// load_identity makes or reads the server's certificate and writes the CA's
// for --ca-out.
kms_dev::TlsIdentity load_identity(const Options& options) {
  kms_dev::TlsIdentity identity = options.cert.empty()
                                      ? kms_dev::make_identity()
                                      : kms_dev::read_identity(options.cert, options.cert_key);
  if (!options.ca_out.empty()) {
    if (!identity.ca_certificate) throw std::runtime_error("--ca-out needs a generated CA (no --cert)");
    kms_dev::write_pem(identity.ca_certificate.get(), options.ca_out);
  }
  return identity;
}

// block_stop_signals keeps SIGTERM and SIGINT for one thread that stops the
// server; the worker threads the server starts inherit the blocked mask.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

// bind_loopback binds the listening socket and returns its port. The
// library's default SO_REUSEPORT would let a second server bind the same port
// and share its connections at random, so only SO_REUSEADDR is set: it allows
// a restart while old connections linger, never two listeners.
int bind_loopback(httplib::Server& server, int requested_port) {
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  errno = 0;
  const int port = requested_port == 0 ? server.bind_to_any_port("127.0.0.1")
                   : server.bind_to_port("127.0.0.1", requested_port) ? requested_port
                                                                      : -1;
  if (port >= 0) return port;
  const int error = errno;
  const std::string where = "cannot listen on 127.0.0.1:" + std::to_string(requested_port);
  if (error == EADDRINUSE) throw std::runtime_error(where + ": address in use");
  throw std::runtime_error(where + (error != 0 ? ": " + std::string(std::strerror(error)) : ""));
}

// serve announces the port and runs the accept loop until a stop signal.
void serve(httplib::Server& server, int port, const sigset_t& stop_signals) {
  // Server::stop does nothing until the accept loop has started, so a
  // signal that arrives earlier waits for it (or for listening to fail).
  std::atomic<bool> listen_returned{false};
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    while (!server.is_running() && !listen_returned) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.stop();
  });
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  listen_returned = true;
  // A stop that did not come from a signal: let the signal thread go too.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
}

void run(const Options& options) {
  auto credentials = kms_dev::read_credentials(options.credentials_file);
  DevKms kms(options, load_keys(options), std::move(credentials));
  const kms_dev::TlsIdentity identity = load_identity(options);
  const sigset_t stop_signals = block_stop_signals();
  httplib::SSLServer server(identity.server_certificate.get(), identity.server_key.get());
  if (!server.is_valid()) throw std::runtime_error("the TLS context could not be set up");
  server.Post("/", [&kms](const httplib::Request& req, httplib::Response& res) { kms.handle(req, res); });
  serve(server, bind_loopback(server, options.port), stop_signals);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(kms_dev::parse_options(argc, argv));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kms-dev-server: %s\n", e.what());
    return 1;
  }
}
