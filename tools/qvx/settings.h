// Where the KMS is and who we are to it: flags over the config file
// $XDG_CONFIG_HOME/quorvantix/config (key = value lines, "#" comments, the
// flag names without their dashes: kms-host, kms_host or kmshost; relative
// file names in it are taken from the config file's folder), and credentials
// from QVX_ACCESS_KEY_ID and QVX_SECRET_ACCESS_KEY or a credentials file that
// only its owner can read. Also the checks of numbers given on the command
// line.
#ifndef QUORVANTIX_TOOLS_QVX_SETTINGS_H_
#define QUORVANTIX_TOOLS_QVX_SETTINGS_H_

#include <map>
#include <string>

namespace qvx {

using KeyValues = std::map<std::string, std::string>;

// parse_key_values parses "key = value" lines; "#" starts a comment, "[...]"
// section lines are ignored.
KeyValues parse_key_values(const std::string& text);
// read_key_values parses the file at |path| so; a missing file is empty.
KeyValues read_key_values(const std::string& path);

// config_dir is $XDG_CONFIG_HOME/quorvantix, or ~/.config/quorvantix.
std::string config_dir();

struct KmsSettings {
  std::string host, ca_file, region, keyring, key_name;
  std::string access_key_id, secret_access_key;
};

// What the KMS is asked to do: wrapping names a keyring and key; unwrapping
// does not, since the wrapped key names its own.
enum class KeyUse { kWrap, kUnwrap };

// kms_settings merges |flags| (kms-host, kms-ca, region, keyring, key-name,
// credentials) over the config file, checks them, and finds the credentials.
// Throws qvx::Error (kUsage, kNoCredentials).
KmsSettings kms_settings(const KeyValues& flags, KeyUse use = KeyUse::kWrap);

// check_kms_host refuses anything but HOST or HOST:PORT (a scheme, a path, a
// port that is not a number from 1 to 65535). Throws qvx::Error (kUsage).
void check_kms_host(const std::string& host);

// parse_size reads |text|, the value of |option|, as 4096, 16K, 16M or 1G
// (powers of 1024) within [min, max]. Throws qvx::Error (kUsage).
unsigned long parse_size(const std::string& option, const std::string& text, unsigned long min,
                         unsigned long max);

// parse_count reads a plain decimal number (no sign, no suffix) within
// [min, max]. Throws qvx::Error (kUsage).
unsigned long parse_count(const std::string& option, const std::string& text, unsigned long min,
                          unsigned long max);

// human_size writes 1048576 as "1M" and 1000 as "1000": the form parse_size reads.
std::string human_size(unsigned long bytes);

// The bounds of the numbers qvx takes, documented in its help.
constexpr unsigned long kMaxWorkers = 1024;
constexpr unsigned long kMinHeaderSize = 512;
constexpr unsigned long kMaxHeaderSize = 1ul << 30;
constexpr unsigned long kMaxChunkSize = 1ul << 30;

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_SETTINGS_H_
