#include "tools/qvx/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tools/qvx/errors.h"

namespace qvx {
namespace {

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

std::string setting(const KeyValues& flags, const KeyValues& file, const std::string& name) {
  const auto flag = flags.find(name);
  if (flag != flags.end()) return flag->second;
  for (const auto& [key, value] : file) {
    if (bare(key) == bare(name)) return value;
  }
  return "";
}

}  // namespace

KeyValues read_key_values(const std::string& path) {
  KeyValues values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line.substr(0, line.find('#')));
    if (line.empty() || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    values[trim(line.substr(0, eq))] = value;
  }
  return values;
}

std::string config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/quorvantix";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.config/quorvantix";
}

KmsSettings kms_settings(const KeyValues& flags) {
  const KeyValues file = read_key_values(config_dir() + "/config");
  KmsSettings s;
  s.host = setting(flags, file, "kms-host");
  s.ca_file = setting(flags, file, "kms-ca");
  s.region = setting(flags, file, "region");
  s.keyring = setting(flags, file, "keyring");
  s.key_name = setting(flags, file, "key-name");
  if (s.region.empty()) s.region = "local";
  for (const auto& [name, value] : {std::pair{"kms-host", &s.host}, {"keyring", &s.keyring}, {"key-name", &s.key_name}}) {
    if (value->empty()) {
      throw Error(Exit::kUsage, std::string("no ") + name + ": give --" + name + " or set it in " +
                                    config_dir() + "/config");
    }
  }

  // The environment first, then the credentials file. Never the command
  // line, which every user of the machine can read in the process list.
  const char* id = std::getenv("QVX_ACCESS_KEY_ID");
  const char* secret = std::getenv("QVX_SECRET_ACCESS_KEY");
  if (id != nullptr && *id != '\0' && secret != nullptr && *secret != '\0') {
    s.access_key_id = id;
    s.secret_access_key = secret;
    return s;
  }
  std::string path = setting(flags, file, "credentials");
  if (path.empty()) path = config_dir() + "/credentials";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw Error(Exit::kNoCredentials,
                "no credentials: set QVX_ACCESS_KEY_ID and QVX_SECRET_ACCESS_KEY, or write " + path);
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw Error(Exit::kNoCredentials,
                "credentials file " + path + " is readable by others: chmod 600 " + path);
  }
  const KeyValues credentials = read_key_values(path);
  s.access_key_id = setting({}, credentials, "access_key_id");
  s.secret_access_key = setting({}, credentials, "secret_access_key");
  if (s.access_key_id.empty() || s.secret_access_key.empty()) {
    throw Error(Exit::kNoCredentials, "credentials file " + path + " needs access_key_id and secret_access_key");
  }
  return s;
}

unsigned long parse_size(const std::string& text) {
  std::size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &used);
  } catch (const std::exception&) {
    throw Error(Exit::kUsage, "not a size: " + text);
  }
  const std::string suffix = text.substr(used);
  int shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (!suffix.empty()) throw Error(Exit::kUsage, "not a size: " + text);
  if (shift != 0 && value > (~0ul >> shift)) throw Error(Exit::kUsage, "size too large: " + text);
  return value << shift;
}

}  // namespace qvx
