/*
 * Merges flags and config file values into a KmsSettings, adds credentials from the environment or
 * a file, and parses the numbers given on the command line. Both the config file and a credentials
 * file go through parse_key_values, and their values are looked up by setting. kms_settings runs
 * its steps in order: fill the fields, refuse missing ones, check the host and CA file, and only
 * then look for credentials. Bad input ends in a thrown Error, so callers get either a usable
 * value or an exception.
 */
#include "tools/qvx/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "tools/qvx/errors.h"

namespace qvx {
namespace {

// The set includes a carriage return, so lines with CRLF endings lose it here. A string of blanks
// alone gives an empty one.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// A name with its dashes and underscores dropped: the config file may say
// kms-host, kms_host or kmshost.
std::string bare(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c != '-' && c != '_') out += c;
  }
  return out;
}

// A flag that is present wins even when its value is empty. In the file the first match in map
// order wins: with both kms-host and kms_host set, kms-host is taken, as '-' sorts before '_'.
std::string setting(const KeyValues& flags, const KeyValues& file, const std::string& name) {
  const auto flag = flags.find(name);
  if (flag != flags.end()) return flag->second;
  for (const auto& [key, value] : file) {
    if (bare(key) == bare(name)) return value;
  }
  return "";
}

}  // namespace

KeyValues parse_key_values(const std::string& text) {
  KeyValues values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line.substr(0, line.find('#')));
    if (line.empty() || line[0] == '[') continue;
    // The first '=' splits the line, so a value may hold more of them. A line with none is
    // dropped, which lets parse_credentials try a bare "ID SECRET" line here first.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = trim(line.substr(eq + 1));
    // The size test keeps a lone quote from counting as both ends. Blanks inside the quotes
    // survive, since trimming came before.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // A key repeated with the same spelling takes its last value.
    values[trim(line.substr(0, eq))] = value;
  }
  return values;
}

KeyValues read_key_values(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  // A file that did not open yields no characters, so the result is an empty map and not an error.
  text << in.rdbuf();
  return parse_key_values(text.str());
}

std::string config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset; otherwise the path would start at the root.
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/quorvantix";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.config/quorvantix";
}

// An empty host passes these checks, so kms_settings refuses it beforehand. refuse always throws,
// and each later test relies on the earlier ones having passed.
void check_kms_host(const std::string& host) {
  const auto refuse = [&](const std::string& why) {
    throw Error(Exit::kUsage, "--kms-host " + host + ": give HOST[:PORT], " + why);
  };
  const auto scheme = host.find("://");
  if (scheme != std::string::npos) refuse("without a scheme (" + host.substr(scheme + 3) + ")");
  if (host.find('/') != std::string::npos) refuse("without a path");
  const auto colon = host.rfind(':');
  if (colon == 0) refuse("with a host name before the port");
  // The port is checked only when there is exactly one colon; a host with several, such as an IPv6
  // address, is let through as it stands.
  if (colon != std::string::npos && host.find(':') == colon) {
    const std::string port = host.substr(colon + 1);
    // The length and digit tests come before std::stoul, which would throw its own exceptions on
    // text it cannot convert.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
      refuse("with a port from 1 to 65535");
    }
  }
}

namespace {

// A file named in the config file is found from the config file's folder;
// one named by a flag, from the current directory.
std::string file_setting(const KeyValues& flags, const KeyValues& file, const std::string& name) {
  const std::string value = setting(flags, file, name);
  // An empty value stays empty, so the caller can tell that nothing was set and use its default.
  if (value.empty() || value[0] == '/' || flags.count(name)) return value;
  return config_dir() + "/" + value;
}

constexpr std::size_t kMaxCredentialsBytes = 64 << 10;

// read_credentials_file reads the credentials file once, through one
// descriptor: its mode is checked on what was opened, and a pipe
// (--credentials <(...)) gives its text only once.
std::string read_credentials_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      throw Error(Exit::kNoCredentials,
                  "no credentials: set QVX_ACCESS_KEY_ID and QVX_SECRET_ACCESS_KEY, or write " + path);
    }
    throw Error(Exit::kNoCredentials, "cannot read credentials file " + path + ": " + std::strerror(errno));
  }
  // Closes the descriptor on every way out, the throws included.
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw Error(Exit::kNoCredentials, "cannot read credentials file " + path + ": " + std::strerror(errno));
  }
  // Any read, write or execute bit is enough to refuse: 0640 fails on the group's bits, 0600
  // passes. Others are tested first, so 0644 names them.
  for (const auto& [bits, who] : {std::pair{S_IRWXO, "others"}, {S_IRWXG, "its group"}}) {
    if ((st.st_mode & bits) != 0) {
      throw Error(Exit::kNoCredentials,
                  std::string("credentials file ") + path + " is readable by " + who + ": chmod 600 " + path);
    }
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(Exit::kNoCredentials, "cannot read credentials file " + path + ": " + std::strerror(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked while reading, as a pipe has no size to ask for beforehand. Exactly 65536 bytes
    // still pass.
    if (text.size() > kMaxCredentialsBytes) {
      throw Error(Exit::kNoCredentials, "credentials file " + path + " is larger than 64 KiB");
    }
  }
}

// parse_credentials takes either form of credentials file: "access_key_id =
// ID" and "secret_access_key = SECRET" lines, or one "ID SECRET" line as the
// development KMS reads them.
void parse_credentials(const std::string& text, KmsSettings& s) {
  const KeyValues named = parse_key_values(text);
  s.access_key_id = setting({}, named, "access_key_id");
  s.secret_access_key = setting({}, named, "secret_access_key");
  // One named value settles the form. If the other is missing it stays empty, and kms_settings
  // reports it.
  if (!s.access_key_id.empty() || !s.secret_access_key.empty()) return;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string id, secret, more;
    if (!(fields >> id)) continue;
    // Exactly two fields are accepted. The first line that is neither blank nor a comment decides;
    // later lines are not tried.
    if (fields >> secret && !(fields >> more)) {
      s.access_key_id = id;
      s.secret_access_key = secret;
    }
    return;
  }
}

}  // namespace

KmsSettings kms_settings(const KeyValues& flags, KeyUse use) {
  const KeyValues file = read_key_values(config_dir() + "/config");
  KmsSettings s;
  s.host = setting(flags, file, "kms-host");
  s.ca_file = file_setting(flags, file, "kms-ca");
  s.region = setting(flags, file, "region");
  s.keyring = setting(flags, file, "keyring");
  s.key_name = setting(flags, file, "key-name");
  if (s.region.empty()) s.region = "local";
  std::vector<std::pair<const char*, std::string*>> required = {{"kms-host", &s.host}};
  // The pointers refer to fields of s, so one loop can check whichever settings this use needs.
  if (use == KeyUse::kWrap) required.insert(required.end(), {{"keyring", &s.keyring}, {"key-name", &s.key_name}});
  for (const auto& [name, value] : required) {
    if (value->empty()) {
      throw Error(Exit::kUsage, std::string("no ") + name + ": give --" + name + " or set it in " +
                                    config_dir() + "/config");
    }
  }
  check_kms_host(s.host);
  if (!s.ca_file.empty() && ::access(s.ca_file.c_str(), R_OK) != 0) {
    throw Error(Exit::kUsage, "cannot read CA file " + s.ca_file + " (--kms-ca): " + std::strerror(errno));
  }

  // The environment first, then the credentials file. Never the command
  // line, which every user of the machine can read in the process list.
  const char* id = std::getenv("QVX_ACCESS_KEY_ID");
  const char* secret = std::getenv("QVX_SECRET_ACCESS_KEY");
  // Both variables must be set and not empty. One alone is ignored, so an id is never paired with
  // a secret from the file.
  if (id != nullptr && *id != '\0' && secret != nullptr && *secret != '\0') {
    s.access_key_id = id;
    s.secret_access_key = secret;
    return s;
  }
  std::string path = file_setting(flags, file, "credentials");
  if (path.empty()) path = config_dir() + "/credentials";
  parse_credentials(read_credentials_file(path), s);
  if (s.access_key_id.empty() || s.secret_access_key.empty()) {
    throw Error(Exit::kNoCredentials, "credentials file " + path +
                                          " needs access_key_id and secret_access_key lines, or one \"ID SECRET\" line");
  }
  return s;
}

namespace {

// A plain decimal number: digits only, so no sign, space or hex slips
// through std::stoul. Empty when it overflows.
std::optional<unsigned long> decimal(const std::string& digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long value = 0;
  for (const char c : digits) {
    const unsigned long d = static_cast<unsigned long>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap unnoticed. With a maximum
    // of 255, 25 followed by 5 passes (250 / 10 = 25), but 25 followed by 6 does not (249 / 10 =
    // 24).
    if (value > (std::numeric_limits<unsigned long>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

unsigned long parse_size(const std::string& option, const std::string& text, unsigned long min, unsigned long max) {
  const auto bad = [&] {
    throw Error(Exit::kUsage, option + " takes a size from " + human_size(min) + " to " + human_size(max) +
                                  " (such as 4096, 64K or 16M), not " + text);
  };
  std::string digits = text;
  int shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) digits.pop_back();
  }
  const std::optional<unsigned long> value = decimal(digits);
  // Comparing with max >> shift first means the left shift cannot overflow. For a maximum of 1G,
  // "2G" gives 2 > 1 and is refused; "64K" becomes 64 << 10 = 65536. A suffix alone leaves no
  // digits and fails too.
  if (!value || *value > (max >> shift) || (*value << shift) < min) bad();
  return *value << shift;
}

unsigned long parse_count(const std::string& option, const std::string& text, unsigned long min, unsigned long max) {
  const std::optional<unsigned long> value = decimal(text);
  if (!value || *value < min || *value > max) {
    throw Error(Exit::kUsage, option + " takes a whole number from " + std::to_string(min) + " to " +
                                  std::to_string(max) + ", not " + text);
  }
  return *value;
}

std::string human_size(unsigned long bytes) {
  // Largest unit first, and only when it divides evenly, so nothing is rounded: 1572864 is not a
  // whole number of M and becomes "1536K". Zero divides by every unit, hence its exclusion.
  for (const auto& [shift, suffix] : {std::pair{30, "G"}, {20, "M"}, {10, "K"}}) {
    if (bytes != 0 && bytes % (1ul << shift) == 0) return std::to_string(bytes >> shift) + suffix;
  }
  return std::to_string(bytes);
}

}  // namespace qvx
