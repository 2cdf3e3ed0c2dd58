// What can go wrong in qvx, each with its own exit code and a one-line
// message for people.
#ifndef QUORVANTIX_TOOLS_QVX_ERRORS_H_
#define QUORVANTIX_TOOLS_QVX_ERRORS_H_

#include <stdexcept>
#include <string>

namespace qvx {

enum class Exit : int {
  kOk = 0,
  kFailure = 1,           // anything not listed below
  kUsage = 2,             // bad command line or settings
  kNotOurs = 3,           // no qvx header (wrong magic)
  kWrongHeaderSize = 4,   // read with another header size than written
  kTampered = 5,          // a chunk failed its tag
  kTruncated = 6,         // the file ends inside a chunk
  kKmsUnreachable = 7,    // no connection to the KMS, or TLS failed
  kKmsRejected = 8,       // the KMS refused the request (signature, key)
  kNoCredentials = 9,     // no usable credentials
  kUnreadableInput = 10,  // the input cannot be opened or read
  kDiskFull = 11,         // no space left for the output
  kOutputRefused = 12,    // the output exists, or is the input itself
};

class Error : public std::runtime_error {
 public:
  Error(Exit exit, const std::string& message) : std::runtime_error(message), exit_(exit) {}
  Exit exit() const { return exit_; }

 private:
  Exit exit_;
};

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_ERRORS_H_
