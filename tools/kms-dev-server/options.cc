/*
 * Turns the command line into an Options value and a credentials file into a map from id to
 * secret. parse_options walks argv once, with one branch per option, and checks rules that span
 * several options only after the loop, so options may come in any order. Bad input leaves as an
 * exception, and the caller decides how to report it. read_credentials is separate: parse_options
 * stores the file's path but does not open the file.
 */
#include "tools/kms-dev-server/options.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kms_dev {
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
                         drip          a good answer, one byte every 100 ms
                         close         close the connection without an answer
                         huge          a valid answer after --huge-mib MiB of
                                       padding, sent in chunks without a length
  --stall-seconds N    how long "stall" waits (default 5)
  --huge-mib N         how much padding "huge" sends (default 1024)
  --help               this text
  --version            the versions of this program and of OpenSSL
)";

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  // Takes the argument after the current option and moves the loop's own index onto it, so the
  // loop does not read that value as an option. For "--port 8443" with i at 1, it returns argv[2]
  // and leaves i at 2. The next argument is taken whatever it looks like, even if it starts with
  // "--".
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
      // The version macro is joined to its neighbours as adjacent string literals, so it must
      // expand to a quoted literal.
      std::cout << "kms-dev-server " QUORVANTIX_VERSION "\n" << OpenSSL_version(OPENSSL_VERSION) << "\ncpp-httplib "
                << CPPHTTPLIB_VERSION << "\n";
      // Exiting inside the loop means the checks below do not run, so --help and --version work
      // without --credentials. An unknown option earlier on the line still throws first.
      std::exit(0);
    } else if (arg == "--credentials") o.credentials_file = value(i);
    else if (arg == "--port") o.port = std::stoi(value(i));
    else if (arg == "--key") {
      // The ring is read in its own statement because C++ does not fix the order in which function
      // arguments are evaluated. Two value(i) calls in one argument list could swap ring and name.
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
  // The two emptiness tests differ exactly when one of the pair was given without the other, so
  // this catches a lone --cert-key as well as a lone --cert.
  if (o.cert.empty() != o.cert_key.empty()) throw std::invalid_argument("--cert needs --cert-key");
  // The names here must stay in step with the modes listed in kUsage. The check sees the final
  // value, so if --fault is repeated, the last one counts.
  static const std::set<std::string> faults = {"", "html", "invalid-json", "number", "error-500", "stall", "drip", "close", "huge"};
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
      // A line with fewer than two fields is skipped without an error, and a later line with the
      // same id replaces the earlier secret.
      if (fields >> id >> secret) credentials[id] = secret;
      continue;
    }
    // qvx's form: an access_key_id line, then its secret_access_key line.
    const auto eq = line.find('=');
    // Splits at the first "=" and lets stream extraction drop the blanks around each side, so
    // later "=" characters stay in the value. The line secret_access_key = "ab==" gives that name
    // and the value "ab==", quotes included.
    std::istringstream name_field(line.substr(0, eq)), value_field(line.substr(eq + 1));
    std::string name;
    if (!(name_field >> name) || !(value_field >> secret)) continue;
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (secret.size() >= 2 && secret.front() == '"' && secret.back() == '"') secret = secret.substr(1, secret.size() - 2);
    // At this point the variable secret holds the value of whichever name was read, so here it is
    // an id. The id is remembered until the next access_key_id line, and a secret that comes
    // before any id is dropped.
    if (name == "access_key_id") pending_id = secret;
    if (name == "secret_access_key" && !pending_id.empty()) credentials[pending_id] = secret;
  }
  return credentials;
}

}  // namespace kms_dev
