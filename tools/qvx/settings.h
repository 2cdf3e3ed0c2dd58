// Where the KMS is and who we are to it: flags over the config file
// $XDG_CONFIG_HOME/quorvantix/config (key = value lines, "#" comments, the
// flag names without their dashes: kms-host, kms_host or kmshost), and
// credentials from QVX_ACCESS_KEY_ID and
// QVX_SECRET_ACCESS_KEY or a credentials file that only its owner can read.
#ifndef QUORVANTIX_TOOLS_QVX_SETTINGS_H_
#define QUORVANTIX_TOOLS_QVX_SETTINGS_H_

#include <map>
#include <string>

namespace qvx {

using KeyValues = std::map<std::string, std::string>;

// read_key_values parses "key = value" lines; "#" starts a comment, "[...]"
// section lines are ignored. A missing file is empty.
KeyValues read_key_values(const std::string& path);

// config_dir is $XDG_CONFIG_HOME/quorvantix, or ~/.config/quorvantix.
std::string config_dir();

struct KmsSettings {
  std::string host, ca_file, region, keyring, key_name;
  std::string access_key_id, secret_access_key;
};

// kms_settings merges |flags| (kms-host, kms-ca, region, keyring, key-name,
// credentials) over the config file, and finds the credentials. Throws
// qvx::Error (kUsage, kNoCredentials).
KmsSettings kms_settings(const KeyValues& flags);

// parse_size reads 4096, 16K, 16M or 1G (powers of 1024).
unsigned long parse_size(const std::string& text);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_SETTINGS_H_
