// How the library's failures reach Python: every one is raised as
// quorvantix.Error or one of its subclasses (defined in quorvantix/_errors.py),
// with the library's message.
#ifndef QUORVANTIX_PYTHON_ERRORS_H_
#define QUORVANTIX_PYTHON_ERRORS_H_

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "quorvantix/kms_failure.h"

namespace quorvantix_python {

// A failure reported by a result code rather than an exception, raised as
// quorvantix.Error. Thrown from code that runs without the GIL.
class CallFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A chunk whose tag did not match: quorvantix.TamperedChunkError.
class TamperedChunk : public std::runtime_error {
 public:
  TamperedChunk(unsigned long chunk, unsigned long begin, unsigned long end);
  unsigned long chunk, begin, end;
};

// A KMS call that returned 0, with the library's account of why:
// quorvantix.KmsRefusedError when the service answered with a refusal,
// KmsUnreachableError when no answer came (connection, TLS, time-out),
// KmsError for an answer that is not a KMS document.
class KmsCallFailed : public std::runtime_error {
 public:
  KmsCallFailed(const std::string& call, KmsFailure failure);
  KmsFailure failure;
};

// Registers the translation of C++ exceptions into the package's classes.
void register_errors(pybind11::module_& m);

}  // namespace quorvantix_python

#endif  // QUORVANTIX_PYTHON_ERRORS_H_
