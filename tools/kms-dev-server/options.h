// The command line of kms-dev-server and its credentials file.
#ifndef QUORVANTIX_TOOLS_KMS_DEV_SERVER_OPTIONS_H_
#define QUORVANTIX_TOOLS_KMS_DEV_SERVER_OPTIONS_H_

#include <map>
#include <string>
#include <vector>

#include "tools/kms-dev-server/key_store.h"

namespace kms_dev {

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

// parse_options reads the command line; --help and --version print and exit.
// Throws std::invalid_argument for a bad command line.
Options parse_options(int argc, char** argv);

// read_credentials reads "ID SECRET" lines, or qvx's access_key_id =
// and secret_access_key = lines, into a map from id to secret.
std::map<std::string, std::string> read_credentials(const std::string& path);

}  // namespace kms_dev

#endif  // QUORVANTIX_TOOLS_KMS_DEV_SERVER_OPTIONS_H_
