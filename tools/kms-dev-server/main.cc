// kms-dev-server: a local HTTPS key-management service for development and
// tests. It speaks the Encrypt and Decrypt actions of the KMS protocol,
// verifies every request's signature from what arrived on the wire, and wraps
// data keys with AES-256-GCM under a master key per keyring and key name.
#include <httplib.h>
#include <openssl/crypto.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tools/kms-dev-server/certificates.h"
#include "tools/kms-dev-server/key_store.h"
#include "tools/kms-dev-server/wire_signature.h"

namespace {

const char kUsage[] = R"(usage: kms-dev-server --credentials FILE [options]

Listens on 127.0.0.1 over HTTPS and prints "listening on 127.0.0.1:PORT" once
it is ready. Stops cleanly on SIGTERM or SIGINT.

  --credentials FILE   access key ids and secrets, one "ID SECRET" pair a line
                       ("#" starts a comment), or qvx's "access_key_id = ID"
                       and "secret_access_key = SECRET" lines; requests must
                       be signed with one
  --port N             port to listen on; 0 (the default) takes a free one
  --key RING NAME      a master key for keyring RING and key name NAME; may be
                       repeated. Keys are random unless --key-file holds them
  --key-file FILE      master keys, "RING<TAB>NAME<TAB>hex" lines; read at start
                       and written back with any new --key, so that wrapped
                       keys survive a restart
  --ca-out FILE        write the PEM of the CA that signed the server
                       certificate, for clients to trust
  --cert FILE --cert-key FILE
                       serve this PEM certificate and key instead of making a
                       CA and a certificate for 127.0.0.1 and localhost
  --request-log FILE   append every request as received (request line,
                       headers, body), for tests
  --fault MODE         answer every request wrongly, for tests:
                         html          an HTML page (status 502)
                         invalid-json  a truncated JSON document
                         number        "CiphertextBlob" and "Plaintext" as numbers
                         error-500     a 500 error document
                         stall         wait --stall-seconds, then answer
                         close         close the connection without an answer
                         huge          a valid answer after --huge-mib MiB of
                                       padding, sent in chunks without a length
  --stall-seconds N    how long "stall" waits (default 5)
  --huge-mib N         how much padding "huge" sends (default 1024)
  --help               this text
  --version            the versions of this program and of OpenSSL
)";

struct Options {
  std::string credentials_file;
  int port = 0;
  std::vector<kms_dev::KeyId> keys;
  std::string key_file;
  std::string ca_out;
  std::string cert, cert_key;
  std::string request_log;
  std::string fault;
  int stall_seconds = 5;
  int huge_mib = 1024;
};

Options parse_options(int argc, char** argv) {
  Options o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw std::invalid_argument(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << "kms-dev-server " QUORVANTIX_VERSION "\n" << OpenSSL_version(OPENSSL_VERSION) << "\ncpp-httplib "
                << CPPHTTPLIB_VERSION << "\n";
      std::exit(0);
    } else if (arg == "--credentials") o.credentials_file = value(i);
    else if (arg == "--port") o.port = std::stoi(value(i));
    else if (arg == "--key") {
      const std::string ring = value(i);
      o.keys.emplace_back(ring, value(i));
    } else if (arg == "--key-file") o.key_file = value(i);
    else if (arg == "--ca-out") o.ca_out = value(i);
    else if (arg == "--cert") o.cert = value(i);
    else if (arg == "--cert-key") o.cert_key = value(i);
    else if (arg == "--request-log") o.request_log = value(i);
    else if (arg == "--fault") o.fault = value(i);
    else if (arg == "--stall-seconds") o.stall_seconds = std::stoi(value(i));
    else if (arg == "--huge-mib") o.huge_mib = std::stoi(value(i));
    else throw std::invalid_argument("unknown option " + arg + " (see --help)");
  }
  if (o.credentials_file.empty()) throw std::invalid_argument("--credentials is required");
  if (o.cert.empty() != o.cert_key.empty()) throw std::invalid_argument("--cert needs --cert-key");
  static const std::set<std::string> faults = {"", "html", "invalid-json", "number", "error-500", "stall", "close", "huge"};
  if (!faults.count(o.fault)) throw std::invalid_argument("unknown fault mode " + o.fault);
  return o;
}

std::map<std::string, std::string> read_credentials(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, std::string> credentials;
  std::string line, pending_id;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string id, secret;
    if (line.find('=') == std::string::npos) {
      if (fields >> id >> secret) credentials[id] = secret;
      continue;
    }
    // qvx's form: an access_key_id line, then its secret_access_key line.
    const auto eq = line.find('=');
    std::istringstream name_field(line.substr(0, eq)), value_field(line.substr(eq + 1));
    std::string name;
    if (!(name_field >> name) || !(value_field >> secret)) continue;
    if (secret.size() >= 2 && secret.front() == '"' && secret.back() == '"') secret = secret.substr(1, secret.size() - 2);
    if (name == "access_key_id") pending_id = secret;
    if (name == "secret_access_key" && !pending_id.empty()) credentials[pending_id] = secret;
  }
  return credentials;
}

void answer_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"Error", {{"Code", code}, {"Message", message}}}}.dump(), "application/json");
}

class DevKms {
 public:
  DevKms(Options options, kms_dev::KeyStore keys, std::map<std::string, std::string> credentials)
      : options_(std::move(options)), keys_(std::move(keys)), credentials_(std::move(credentials)) {}

  void handle(const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    if (answer_fault(res)) return;

    const kms_dev::WireRequest wire{req.method, req.target,
                                    [&req](const std::string& name) { return req.get_header_value(name.c_str()); },
                                    req.body};
    const kms_dev::Verdict verdict = kms_dev::verify_signature(wire, credentials_, std::time(nullptr));
    if (!verdict.ok()) return answer_error(res, verdict.status, verdict.code, verdict.message);

    std::map<std::string, std::string> query;
    for (const auto& [name, value] : kms_dev::query_parameters(req.target)) query[name] = value;
    if (query["Version"] != "2021-02-18") return answer_error(res, 400, "InvalidVersion", "unsupported Version");
    nlohmann::json body;
    try {
      body = nlohmann::json::parse(req.body);
    } catch (const std::exception&) {
      return answer_error(res, 400, "SerializationException", "the body is not JSON");
    }

    if (query["Action"] == "Encrypt") return encrypt(query, body, res);
    if (query["Action"] == "Decrypt") return decrypt(body, res);
    answer_error(res, 400, "InvalidAction", "unknown Action");
  }

 private:
  void encrypt(std::map<std::string, std::string>& query, const nlohmann::json& body, httplib::Response& res) {
    if (!body.is_object() || !body.contains("Plaintext") || !body["Plaintext"].is_string()) {
      return answer_error(res, 400, "ValidationException", "Plaintext is missing");
    }
    const auto plaintext = kms_dev::from_base64(body["Plaintext"].get<std::string>());
    if (!plaintext) return answer_error(res, 400, "ValidationException", "Plaintext is not base64");
    const auto blob = keys_.wrap({query["KeyringName"], query["KeyName"]}, *plaintext);
    if (!blob) return answer_error(res, 404, "KeyNotFound", "no such keyring and key name");
    res.set_content(nlohmann::json{{"Result", {{"CiphertextBlob", *blob}}}}.dump(), "application/json");
  }

  void decrypt(const nlohmann::json& body, httplib::Response& res) {
    if (!body.is_object() || !body.contains("CiphertextBlob") || !body["CiphertextBlob"].is_string()) {
      return answer_error(res, 400, "ValidationException", "CiphertextBlob is missing");
    }
    std::string error;
    const auto key = keys_.unwrap(body["CiphertextBlob"].get<std::string>(), error);
    if (!key) return answer_error(res, error == "KeyNotFound" ? 404 : 400, error, "the blob cannot be unwrapped");
    res.set_content(nlohmann::json{{"Result", {{"Plaintext", kms_dev::to_base64(*key)}}}}.dump(),
                    "application/json");
  }

  bool answer_fault(httplib::Response& res) {
    const std::string& fault = options_.fault;
    if (fault == "html") {
      res.status = 502;
      res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
    } else if (fault == "invalid-json") {
      res.set_content(R"({"Result": {"CiphertextBlob": )", "application/json");
    } else if (fault == "number") {
      res.set_content(R"({"Result":{"CiphertextBlob":12345,"Plaintext":12345}})", "application/json");
    } else if (fault == "error-500") {
      answer_error(res, 500, "InternalFailure", "the service failed");
    } else if (fault == "close") {
      // Promises a body and sends none of it: the connection drops mid-answer.
      res.set_content_provider(1024, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    } else if (fault == "huge") {
      answer_huge(res);
    } else if (fault == "stall") {
      std::this_thread::sleep_for(std::chrono::seconds(options_.stall_seconds));
      return false;
    } else {
      return false;
    }
    return true;
  }

  // answer_huge streams {"Pad":"AAA...","Result":{...}} with the padding
  // first, so that only a client that reads all of it sees the members.
  void answer_huge(httplib::Response& res) {
    const std::size_t padding = static_cast<std::size_t>(options_.huge_mib) << 20;
    res.set_chunked_content_provider("application/json", [padding](size_t sent, httplib::DataSink& sink) {
      static const std::string kHead = R"({"Pad":")";
      static const std::string kTail = R"(","Result":{"CiphertextBlob":"AAAA","Plaintext":"AAAA"}})";
      static const std::string kBlock(64 << 10, 'A');
      if (sent == 0) return sink.write(kHead.data(), kHead.size());
      const std::size_t padded = sent - kHead.size();
      if (padded < padding) return sink.write(kBlock.data(), std::min(kBlock.size(), padding - padded));
      const bool written = sink.write(kTail.data(), kTail.size());
      sink.done();
      return written;
    });
  }

  void log_request(const httplib::Request& req) {
    if (options_.request_log.empty()) return;
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::ofstream log(options_.request_log, std::ios::app);
    log << req.method << ' ' << req.target << '\n';
    for (const auto& [name, value] : req.headers) log << name << ": " << value << '\n';
    log << '\n' << req.body << "\n----\n";
  }

  Options options_;
  kms_dev::KeyStore keys_;
  std::map<std::string, std::string> credentials_;
  std::mutex log_mutex_;
};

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
  auto credentials = read_credentials(options.credentials_file);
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
    run(parse_options(argc, argv));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kms-dev-server: %s\n", e.what());
    return 1;
  }
}
