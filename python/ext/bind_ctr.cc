// CtrEncrypter, CtrDecrypter and CtrHeader.
#include <pybind11/pybind11.h>

#include <mutex>
#include <string>

#include "buffer.h"
#include "errors.h"
#include "header_common.h"
#include "quorvantix/ctr.h"
#include "quorvantix/kms_client.h"

namespace py = pybind11;

namespace quorvantix_python {
namespace {

// CtrStream is one of the library's stream classes with a lock, so that a
// stream shared between Python threads is used by one at a time.
template <class Stream>
struct CtrStream {
  // The key and IV arrive as bare pointers with no length, so any lengths must be checked before
  // this constructor runs. The Python constructor that takes a separate key and IV does that with
  // check_key_and_iv.
  CtrStream(const std::string& mode, const unsigned char* key, const unsigned char* iv, unsigned long offset)
      : stream(mode, key, iv, offset) {}
  std::mutex mutex;
  Stream stream;
};

// Checks what the library takes as the caller's contract: the key and IV
// lengths. An unknown mode is left to the library, which refuses it.
void check_key_and_iv(const std::string& mode, const BufferView& key, const BufferView& iv) {
  // need stays 0 for a mode that is neither constant, which skips the key check and lets the
  // library judge the mode. The IV check still runs, so a 12-byte IV raises ValueError whatever
  // the mode. With CTR_256 and a 16-byte key, need is 32 and the message gives both numbers.
  const std::size_t need = mode == CTR_128 ? 16 : mode == CTR_256 ? 32 : 0;
  if (need != 0 && key.size() != need) {
    throw py::value_error(mode + " takes a " + std::to_string(need) + "-byte key, not " + std::to_string(key.size()));
  }
  if (iv.size() != 16) throw py::value_error("the IV is 16 bytes, not " + std::to_string(iv.size()));
}

// Binds one stream class under a Python name. Update is a template argument, so one body serves
// encryption and decryption while the method is fixed at compile time. The name and update strings
// also build the failure text once, at registration, and the lambda keeps its own copy.
template <class Stream, int (Stream::*Update)(unsigned char*, unsigned long, unsigned char*)>
void bind_stream(py::module_& m, const char* name, const char* update, const char* doc) {
  using Bound = CtrStream<Stream>;
  py::class_<Bound>(m, name, doc)
      .def(py::init([](const std::string& mode, py::handle key, py::handle iv, unsigned long offset) {
             // The views are taken before the length check because the check needs their sizes. An
             // object without a contiguous buffer raises TypeError here, naming the argument.
             const BufferView k(key, BufferView::Access::kRead, "key"), v(iv, BufferView::Access::kRead, "iv");
             check_key_and_iv(mode, k, v);
             // pybind11 takes ownership of the returned pointer. The mutex makes Bound neither
             // copyable nor movable, so this factory cannot hand back a value.
             return new Bound(mode, k.data(), v.data(), offset);
           }),
           py::arg("mode"), py::arg("key"), py::arg("iv"), py::arg("offset") = 0)
      .def(py::init([](const CtrHeader& header, unsigned long offset) {
             return new Bound(header.mode, header.key, header.iv, offset);
           }),
           py::arg("header"), py::arg("offset") = 0)
      .def(
          update,
          [failure = std::string(name) + "::" + update + " failed"](Bound& self, py::handle data, py::handle out) {
            // With 0 extra bytes, out must be at least as long as data, and may be longer: only
            // the first len(data) bytes are passed on as the length. The views must outlive the
            // block below, which works on their memory without the GIL.
            const InOut io(data, out, 0);
            int ok;
            {
              // The GIL goes before the mutex is awaited. A thread that waited for the mutex while
              // holding the GIL would stall every other Python thread. At the end of the block the
              // order reverses: the mutex is freed first, then the GIL is taken back, so no thread
              // here waits for the GIL while it owns the mutex.
              py::gil_scoped_release nogil;
              std::lock_guard<std::mutex> lock(self.mutex);
              ok = (self.stream.*Update)(io.in(), io.size(), io.out());
            }
            // Thrown after the block, with the GIL held again and the stream already unlocked for
            // other threads.
            if (ok != 1) throw CallFailed(failure);
          },
          py::arg("data"), py::arg("out") = py::none(),
          (std::string(update) +
           "(data, out=None) -> None: transforms the bytes of data into out, or in place when out is None, and\n"
           "advances the stream by len(data) bytes. Any contiguous buffer works (bytes in; bytearray,\n"
           "memoryview, numpy arrays out), of any length; nothing is copied and the GIL is released.")
              .c_str());
}

}  // namespace

void bind_ctr(py::module_& m) {
  m.attr("CTR_128") = CTR_128;
  m.attr("CTR_256") = CTR_256;
  bind_stream<CtrEncrypter, &CtrEncrypter::encrypt_update>(m, "CtrEncrypter", "encrypt_update", R"doc(
AES-CTR encryption on the CPU from any byte offset of a stream.

CtrEncrypter(mode, key, iv, offset=0) or CtrEncrypter(header, offset=0)

mode is CTR_128 (16-byte key) or CTR_256 (32-byte key); iv the 16-byte
counter block of stream position 0. An object at offset p gives exactly the
bytes that one pass from 0 gives from p on, so any range can be processed by
itself. The keystream is NIST SP 800-38A CTR with the whole IV as one
128-bit big-endian counter.
)doc");
  bind_stream<CtrDecrypter, &CtrDecrypter::decrypt_update>(m, "CtrDecrypter", "decrypt_update", R"doc(
AES-CTR decryption on the CPU from any byte offset: CtrEncrypter's inverse.

CtrDecrypter(mode, key, iv, offset=0) or CtrDecrypter(header, offset=0)
)doc");

  py::class_<CtrHeader> header(m, "CtrHeader", R"doc(
The header of a plain CTR file: the mode, a fresh data key wrapped by the
KMS, the IV, a timestamp and the writer's text.

CtrHeader(mode, header_size, kms, extra="")   writing: draws a key and an IV
    (32-byte key when mode is exactly "CTR-256", else 16) and has kms wrap it.
CtrHeader(region, kms)                        parsing: the bytes of a header
    region (at least 19); kms unwraps the key.

The payload of a file written by encrypt_file follows the header region of
262,144 bytes.
)doc");
  // The two constructors differ in argument count, three or four against two, and that is what
  // tells them apart. pybind11 also accepts bytes for a std::string parameter, so the type of the
  // first argument alone would not keep a region out of the writing form.
  header
      .def(py::init([](const std::string& mode, unsigned long header_size, const KmsClient& kms,
                       const std::string& extra) { return make_header<CtrHeader>(mode, header_size, kms, extra); }),
           py::arg("mode"), py::arg("header_size"), py::arg("kms"), py::arg("extra") = "")
      .def(py::init([](py::handle region, const KmsClient& kms) {
             const BufferView view(region, BufferView::Access::kRead, "region");
             return make_header<CtrHeader>(reinterpret_cast<const char*>(view.data()), view.size(), kms);
           }),
           py::arg("region"), py::arg("kms"));
  def_header_members(header);
}

}  // namespace quorvantix_python
