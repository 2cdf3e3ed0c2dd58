// The KmsClient of Python: the library's client plus the one failure
// report that the binding turns into an exception.
#ifndef QUORVANTIX_PYTHON_KMS_H_
#define QUORVANTIX_PYTHON_KMS_H_

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "quorvantix/kms_client.h"

namespace quorvantix_python {

// wrap_key and unwrap_key run KmsClient::encrypt and decrypt without the
// GIL and throw KmsCallFailed when they return 0.
std::string wrap_key(const KmsClient& kms, const std::vector<unsigned char>& key);
std::vector<unsigned char> unwrap_key(const KmsClient& kms, const std::string& blob);

void bind_kms(pybind11::module_& m);

}  // namespace quorvantix_python

#endif  // QUORVANTIX_PYTHON_KMS_H_
