// quorvantix._core: the library's classes one to one, and the GIL-free
// file loops under quorvantix.encrypt_file, decrypt_file and open.
#include <glog/logging.h>
#include <pybind11/pybind11.h>

#include "buffer.h"
#include "errors.h"
#include "file_crypt.h"
#include "kms.h"

namespace py = pybind11;

namespace quorvantix_python {
void bind_ctr(py::module_& m);
void bind_ctr_mac(py::module_& m);
void bind_document(py::module_& m);
}  // namespace quorvantix_python

using namespace quorvantix_python;

namespace {

// into_buffer runs |read| without the GIL into the writable buffer |out|.
template <class Read>
unsigned long into_buffer(py::handle out, Read read) {
  const BufferView view(out, BufferView::Access::kWrite, "out");
  py::gil_scoped_release nogil;
  return read(view.data(), view.size());
}

void bind_file_loops(py::module_& m) {
  m.def(
      "_encrypt_chunks",
      [](const CtrMacHeader& h, int in, int out, unsigned workers) { encrypt_chunks(h, in, out, workers); },
      py::arg("header"), py::arg("in_fd"), py::arg("out_fd"), py::arg("workers"),
      py::call_guard<py::gil_scoped_release>());
  m.def(
      "_decrypt_chunks",
      [](const CtrMacHeader& h, int in, int out, unsigned workers) { decrypt_chunks(h, in, out, workers); },
      py::arg("header"), py::arg("in_fd"), py::arg("out_fd"), py::arg("workers"),
      py::call_guard<py::gil_scoped_release>());
  m.def("_ctr_copy", &ctr_copy, py::arg("header"), py::arg("in_fd"), py::arg("in_base"), py::arg("out_fd"),
        py::arg("out_base"), py::arg("size"), py::arg("workers"), py::call_guard<py::gil_scoped_release>());
  m.def(
      "_decrypt_chunk",
      [](const CtrMacHeader& h, int fd, unsigned long id, py::handle out) {
        CtrMacHeader geometry = h;
        unsigned long pb = 0, pe = 0;
        if (geometry.plain_chunk_range(id, pb, pe) != 0) throw py::index_error("no such chunk");
        return into_buffer(out, [&](unsigned char* p, std::size_t n) {
          if (n < pe - pb) throw CallFailed("out is smaller than the chunk");
          return decrypt_chunk(h, fd, id, p);
        });
      },
      py::arg("header"), py::arg("fd"), py::arg("chunk_id"), py::arg("out"));
  m.def(
      "_ctr_read",
      [](const CtrHeader& h, int fd, unsigned long base, unsigned long at, py::handle out) {
        return into_buffer(out, [&](unsigned char* p, std::size_t n) { return ctr_read(h, fd, base, at, p, n); });
      },
      py::arg("header"), py::arg("fd"), py::arg("base"), py::arg("at"), py::arg("out"));
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled part of quorvantix: libquorvantix_gpu's classes. Import quorvantix instead.";
  // The library's warnings (a chunk that failed its tag, a KMS answer) are
  // glog records; unless the process set glog up itself they would go to
  // standard output, which in Python programs is often data. They go to
  // standard error, as Python's own warnings do.
  if (!google::IsGoogleLoggingInitialized()) {
    google::InitGoogleLogging("quorvantix");
    FLAGS_logtostderr = true;
  }
  register_errors(m);
  bind_kms(m);
  bind_ctr(m);
  bind_ctr_mac(m);
  bind_document(m);
  bind_file_loops(m);
}
