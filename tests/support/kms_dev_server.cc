/*
 * Runs the KMS development server as a child process with its files in a fresh temporary
 * directory. The constructor writes the credentials, starts the server and waits for the line that
 * announces its port. Setup problems are recorded as test failures rather than thrown. Stopping
 * reaps the child, and the destructor does that before deleting the directory.
 */
#include "tests/support/kms_dev_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvantix::testing {

// Returns the child's pid, or -1 when fork fails. The caller still owns both pipe ends in the
// parent.
pid_t spawn_with_output(std::vector<std::string> args, const int pipe_fds[2], bool with_stderr) {
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (with_stderr) dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // The pointers refer into args, which must stay alive until execv. execv does not search PATH,
    // so the first argument has to be a path.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit keeps the child from running the parent's exit handlers
    // or flushing its copied buffers.
    _exit(127);
  }
  return pid;
}

KmsDevServer::KmsDevServer(std::vector<std::string> extra_args,
                           std::vector<std::pair<std::string, std::string>> extra_keys) {
  char dir_template[] = "/tmp/qvx-kms-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = dir_template;
  ca_file_ = dir_ + "/ca.pem";
  request_log_ = dir_ + "/requests.log";
  const std::string credentials = dir_ + "/credentials";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server starts.
  std::ofstream(credentials) << kAccessKeyId << ' ' << kSecretAccessKey << '\n'
                             << "AKIDOTHER other-secret\n";

  std::vector<std::string> args = {QVX_KMS_DEV_SERVER, "--credentials", credentials, "--ca-out",
                                   ca_file_, "--request-log", request_log_, "--key", kKeyring,
                                   kKeyName};
  for (const auto& [ring, name] : extra_keys) {
    args.insert(args.end(), {"--key", ring, name});
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());

  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = spawn_with_output(args, out, /*with_stderr=*/false);
  // While the parent held this write end, fgets would never see end of file if the child died
  // silently.
  close(out[1]);
  FILE* from_server = fdopen(out[0], "r");
  char line[128] = {};
  if (from_server != nullptr && std::fgets(line, sizeof line, from_server) != nullptr) {
    std::sscanf(line, "listening on 127.0.0.1:%d", &port_);
  }
  if (from_server != nullptr) std::fclose(from_server);
  if (port_ <= 0) ADD_FAILURE() << "kms-dev-server did not start: " << line;
}

KmsDevServer::~KmsDevServer() {
  stop();
  if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

int KmsDevServer::stop() {
  // Also makes a second call harmless, and keeps kill from getting -1, which would signal every
  // process it may.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  // A server that ignores SIGTERM fails the test instead of hanging it.
  int status = 0;
  pid_t done = 0;
  // waitpid returns 0 while the child still runs, so this polls every 10 ms, up to 3000 times.
  for (int waited_ms = 0; (done = waitpid(pid_, &status, WNOHANG)) == 0 && waited_ms < 30000; waited_ms += 10) {
    usleep(10 * 1000);
  }
  if (done == 0) {
    ADD_FAILURE() << "kms-dev-server did not stop within 30 s of SIGTERM";
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // This is the raw wait status, to be read with WIFEXITED and its relatives.
  return status;
}

std::string KmsDevServer::received() const {
  std::ifstream in(request_log_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace quorvantix::testing
