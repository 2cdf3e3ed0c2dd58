// A test fixture's handle on tools/kms-dev-server: started on a free loopback
// port with its own credentials, keys and CA file, stopped with SIGTERM.
#ifndef QUORVANTIX_TESTS_SUPPORT_KMS_DEV_SERVER_H_
#define QUORVANTIX_TESTS_SUPPORT_KMS_DEV_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvantix::testing {

// The identity every test server knows.
inline const char kAccessKeyId[] = "AKIDQVXTEST";
inline const char kSecretAccessKey[] = "s3cr3t-QVX-never-on-the-wire";
inline const char kKeyring[] = "test-ring";
inline const char kKeyName[] = "test-key";

// spawn_with_output starts the program args[0] with |args| and its standard
// output (and, if asked, its standard error) on the write end of |pipe_fds|;
// the caller closes that end. Returns the child's pid.
pid_t spawn_with_output(std::vector<std::string> args, const int pipe_fds[2], bool with_stderr);

class KmsDevServer {
 public:
  // Starts the server with the test credentials, the key kKeyring/kKeyName,
  // the keys in |extra_keys| (keyring, name pairs) and |extra_args|.
  explicit KmsDevServer(std::vector<std::string> extra_args = {},
                        std::vector<std::pair<std::string, std::string>> extra_keys = {});
  ~KmsDevServer();
  KmsDevServer(const KmsDevServer&) = delete;
  KmsDevServer& operator=(const KmsDevServer&) = delete;

  bool running() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_; }
  // Everything the server received so far, as it logged it.
  std::string received() const;
  // stop sends SIGTERM and returns the server's exit status.
  int stop();

 private:
  std::string dir_, ca_file_, request_log_;
  pid_t pid_ = -1;
  int port_ = -1;
};

}  // namespace quorvantix::testing

#endif  // QUORVANTIX_TESTS_SUPPORT_KMS_DEV_SERVER_H_
