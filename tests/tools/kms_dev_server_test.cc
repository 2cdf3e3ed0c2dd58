// The development KMS as a program: how it starts and refuses to start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvantix/kms_client.h"
#include "tests/support/kms_dev_server.h"

namespace {

using namespace quorvantix::testing;

struct ServerRun {
  bool exited = false;  // false: still running after the wait, then killed
  int exit_code = -1;
  std::string output;   // stdout and stderr together
};

// run_server starts kms-dev-server with |args| and waits up to |wait| for
// it to exit.
ServerRun run_server(const std::vector<std::string>& args, std::chrono::milliseconds wait) {
  int out[2];
  if (pipe(out) != 0) return {};
  std::vector<std::string> all = {QVX_KMS_DEV_SERVER};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = spawn_with_output(all, out, /*with_stderr=*/true);
  close(out[1]);
  ServerRun run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!(run.exited = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!run.exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  close(out[0]);
  return run;
}

TEST(KmsDevServerProgram, APortInUseIsRefused) {
  KmsDevServer first;
  ASSERT_TRUE(first.running());
  const std::string credentials = first.dir() + "/credentials";
  const ServerRun second = run_server({"--credentials", credentials, "--port", std::to_string(first.port())},
                                std::chrono::seconds(5));
  EXPECT_TRUE(second.exited) << "a second server listens on the same port: " << second.output;
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.output.find("address in use"), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find("listening on"), std::string::npos) << second.output;
}

}  // namespace

// A blob that is no strict base64 (padding where it cannot be, or too much
// of it) is refused as an invalid ciphertext, and the server goes on.
TEST(KmsDevServerProgram, BlobsThatAreNoStrictBase64AreInvalidCiphertexts) {
  KmsDevServer server;
  ASSERT_TRUE(server.running());
  const KmsClient kms("local", kAccessKeyId, kSecretAccessKey, kKeyring, kKeyName,
                      KmsEndpoint{server.host(), server.ca_file()});
  for (const char* blob : {"====", "A===", "QUJD====", "QU=D", "=QUJ"}) {
    SCOPED_TRACE(blob);
    std::vector<unsigned char> key;
    KmsFailure failure;
    EXPECT_EQ(kms.decrypt(blob, key, failure), 0);
    EXPECT_EQ(failure.kind, KmsFailure::Kind::kRefused);
    EXPECT_EQ(failure.http_status, 400);
    EXPECT_EQ(failure.service_code, "InvalidCiphertext");
  }
  std::string blob;
  std::vector<unsigned char> key;
  ASSERT_EQ(kms.encrypt(std::vector<unsigned char>(32, 7), blob), 1);
  ASSERT_EQ(kms.decrypt(blob, key), 1);
  EXPECT_EQ(key, std::vector<unsigned char>(32, 7));
}
