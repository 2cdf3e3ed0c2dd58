/*
 * Sends data keys to the key-management service to be wrapped or unwrapped, and makes the client
 * usable from Python. The Python methods encrypt and decrypt go through wrap_key and unwrap_key,
 * which work on C++ values alone, so the request can run with the GIL released. A result other
 * than 1 becomes a KmsCallFailed that carries the KmsFailure the call was given to fill. The
 * exception translator later turns that into a Python error with the same details.
 */
#include "kms.h"

#include <memory>
#include <utility>

#include "buffer.h"
#include "errors.h"

namespace py = pybind11;

namespace quorvantix_python {

// Must be called with the GIL held, as it releases it for the length of the request; other Python
// threads run meanwhile. The key is a C++ vector, so no Python memory is read during that time.
// The exception is thrown only once the GIL is back.
std::string wrap_key(const KmsClient& kms, const std::vector<unsigned char>& key) {
  std::string blob;
  KmsFailure failure;
  int ok;
  {
    py::gil_scoped_release nogil;
    ok = kms.encrypt(key, blob, failure);
  }
  if (ok != 1) throw KmsCallFailed("encrypt", std::move(failure));
  return blob;
}

// The reverse of wrap_key, with the same rules on the GIL and on failure. The returned vector
// holds the plain key.
std::vector<unsigned char> unwrap_key(const KmsClient& kms, const std::string& blob) {
  std::vector<unsigned char> key;
  KmsFailure failure;
  int ok;
  {
    py::gil_scoped_release nogil;
    ok = kms.decrypt(blob, key, failure);
  }
  if (ok != 1) throw KmsCallFailed("decrypt", std::move(failure));
  return key;
}

void bind_kms(py::module_& m) {
  py::class_<KmsClient>(m, "KmsClient", R"doc(
A client of the key-management service, which wraps and unwraps data keys
over HTTPS, every request signed with HMAC-SHA256.

KmsClient(region, access_key_id, secret_access_key, keyring_name, key_name,
          host=None, ca_file=None)

host is the service's name or address with an optional ":port" (None: the
built-in "kms.internal"); ca_file a PEM file of the CA certificates trusted
for it (None: the system's store). The server's certificate and name are
always verified. The secret access key is never sent, logged or shown, and
is wiped when the client goes. One client may serve many threads at once.
)doc")
      .def(py::init([](std::string region, std::string access_key_id, std::string secret_access_key,
                       std::string keyring_name, std::string key_name, py::object host, py::object ca_file) {
             // ca_file reaches the client only inside a KmsEndpoint, which is built only when a
             // host is given. Given alone it would be dropped without notice, so that case raises
             // ValueError. Both arguments are keyword-only.
             if (host.is_none()) {
               if (!ca_file.is_none()) throw py::value_error("ca_file needs host");
               return std::make_unique<KmsClient>(region, access_key_id, secret_access_key, keyring_name, key_name);
             }
             return std::make_unique<KmsClient>(
                 region, access_key_id, secret_access_key, keyring_name, key_name,
                 KmsEndpoint{host.cast<std::string>(), ca_file.is_none() ? "" : ca_file.cast<std::string>()});
           }),
           py::arg("region"), py::arg("access_key_id"), py::arg("secret_access_key"), py::arg("keyring_name"),
           py::arg("key_name"), py::kw_only(), py::arg("host") = py::none(), py::arg("ca_file") = py::none())
      .def(
          "encrypt",
          [](const KmsClient& kms, py::handle plaintext) {
            // The bytes are copied into a vector, the type wrap_key takes, before the GIL is
            // released.
            BufferView view(plaintext, BufferView::Access::kRead, "plaintext");
            return wrap_key(kms, std::vector<unsigned char>(view.data(), view.data() + view.size()));
          },
          py::arg("plaintext"),
          "encrypt(plaintext) -> str: has the KMS wrap the bytes and returns the wrapped text (opaque).\n"
          "Raises KmsRefusedError, KmsUnreachableError or KmsError.")
      .def(
          "decrypt",
          [](const KmsClient& kms, const std::string& blob) {
            const std::vector<unsigned char> key = unwrap_key(kms, blob);
            // Key bytes are arbitrary, so they are returned as bytes; a std::string result would
            // be decoded as UTF-8 and could fail.
            return py::bytes(reinterpret_cast<const char*>(key.data()), key.size());
          },
          py::arg("blob"), "decrypt(blob) -> bytes: has the KMS unwrap a text that encrypt returned.")
      .def_readonly("region", &KmsClient::region)
      .def_readonly("access_key_id", &KmsClient::access_key_id)
      .def_readonly("host", &KmsClient::host)
      .def_readonly("keyring_name", &KmsClient::keyring_name)
      .def_readonly("key_name", &KmsClient::key_name)
      .def_readonly("ca_file", &KmsClient::ca_file)
      .def("__repr__", [](const KmsClient& kms) {
        // Python's own repr quotes and escapes each value, so a quote or newline in a name cannot
        // garble the output. Neither the access key id nor the secret is included.
        return "KmsClient(host=" + std::string(py::repr(py::str(kms.host))) + ", keyring_name=" +
               std::string(py::repr(py::str(kms.keyring_name))) + ", key_name=" +
               std::string(py::repr(py::str(kms.key_name))) + ")";
      });
}

}  // namespace quorvantix_python
