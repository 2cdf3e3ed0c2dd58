// Answers from an independent implementation (tests/support/peer.py, on
// python3-cryptography), for cross-checks over many random cases.
#ifndef QUORVANTIX_TESTS_SUPPORT_PEER_H_
#define QUORVANTIX_TESTS_SUPPORT_PEER_H_

#include <string>
#include <vector>

namespace quorvantix::testing {

struct PeerCtrCase {
  std::string mode;  // "CTR-128" or "CTR-256"
  std::vector<unsigned char> key;
  std::vector<unsigned char> iv;
  unsigned long offset = 0;
  std::vector<unsigned char> input;
};

// peer_aes_ctr returns the peer's AES-CTR transform of each case's input.
std::vector<std::vector<unsigned char>> peer_aes_ctr(
    const std::vector<PeerCtrCase>& cases);

// peer_base64 returns the peer's base64 text of each byte string.
std::vector<std::string> peer_base64(
    const std::vector<std::vector<unsigned char>>& inputs);

// run_peer feeds |lines| to `peer.py COMMAND` and returns its output lines.
std::vector<std::string> run_peer(const std::string& command,
                                  const std::vector<std::string>& lines);

}  // namespace quorvantix::testing

#endif  // QUORVANTIX_TESTS_SUPPORT_PEER_H_
