/*
 * Gets reference answers by handing a Python script one request per text line on its standard
 * input and reading one answer per line back. run_peer does the exchange through a temporary file
 * and a shell pipe. The other two functions write their bytes as hex lines for it, and
 * peer_aes_ctr turns the hex answers back into bytes.
 */
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "tests/support/file_test.h"

namespace quorvantix::testing {

std::vector<std::string> run_peer(const std::string& command,
                                  const std::vector<std::string>& lines) {
  char input_path[] = "/tmp/qvx-peer-XXXXXX";
  const int fd = mkstemp(input_path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return {};
  }
  {
    // The inner scope closes the stream, and so flushes it, before the shell opens the file.
    std::ofstream input(input_path);
    for (const auto& line : lines) input << line << '\n';
  }
  const std::string shell = std::string("python3 ") + QVX_PEER_SCRIPT + " " +
                            command + " < " + input_path;
  std::vector<std::string> output;
  struct PipeClose {
    void operator()(FILE* f) const { pclose(f); }
  };
  {
    std::unique_ptr<FILE, PipeClose> pipe(popen(shell.c_str(), "r"));
    if (!pipe) {
      ADD_FAILURE() << "cannot run " << shell;
    } else {
      std::string line;
      int c;
      while ((c = fgetc(pipe.get())) != EOF) {
        // Only a newline completes a line: "ab\ncd" yields just "ab".
        if (c == '\n') {
          output.push_back(line);
          line.clear();
        } else {
          line += static_cast<char>(c);
        }
      }
    }
  }
  unlink(input_path);
  close(fd);
  // Not an ASSERT_, which needs a void function: a short answer is still returned, so callers must
  // compare sizes before indexing.
  EXPECT_EQ(output.size(), lines.size()) << "the peer failed: " << shell;
  return output;
}

std::vector<std::vector<unsigned char>> peer_aes_ctr(
    const std::vector<PeerCtrCase>& cases) {
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    lines.push_back(c.mode + " " + hex_encode(c.key) + " " + hex_encode(c.iv) +
                    " " + std::to_string(c.offset) + " " + hex_encode(c.input));
  }
  std::vector<std::vector<unsigned char>> answers;
  for (const auto& line : run_peer("aes-ctr", lines)) {
    answers.push_back(hex_decode(line));
  }
  return answers;
}

std::vector<std::string> peer_base64(
    const std::vector<std::vector<unsigned char>>& inputs) {
  std::vector<std::string> lines;
  for (const auto& bytes : inputs) lines.push_back(hex_encode(bytes));
  return run_peer("base64", lines);
}

}  // namespace quorvantix::testing
