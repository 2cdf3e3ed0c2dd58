/*
 * Takes and checks the buffers an update works on, so that an unsuitable object or a short out
 * raises a Python error before any byte is processed.
 */
#include "buffer.h"

#include <string>

namespace py = pybind11;

namespace quorvantix_python {

BufferView::BufferView(py::handle object, Access access, const char* name) {
  const int flags = access == Access::kWrite ? PyBUF_CONTIG : PyBUF_CONTIG_RO;
  // On failure the constructor throws, so the destructor does not run and no view is released that
  // was never acquired.
  if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) {
    // Say which argument it was: "out must be a writable, contiguous buffer".
    PyErr_Clear();
    throw py::type_error(std::string(name) + (access == Access::kWrite ? " must be a writable" : " must be a") +
                         " contiguous buffer (bytes-like object), not " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
  }
}

InOut::InOut(py::handle data, py::handle out, long extra)
    : in_(data, out.is_none() ? BufferView::Access::kWrite : BufferView::Access::kRead,
          out.is_none() ? "data (transformed in place, as no out was given)" : "data") {
  if (out.is_none()) {
    // An output that is no longer than data fits in place; a longer one does not.
    if (extra > 0) throw py::type_error("out is required: it must hold " + std::to_string(extra) + " bytes more than data");
    return;
  }
  out_ = std::make_unique<BufferView>(out, BufferView::Access::kWrite, "out");
  // Signed arithmetic matters: 10 bytes of data with extra -16 need -6, which any out satisfies.
  // Unsigned, that would wrap to a huge number.
  const long long need = static_cast<long long>(in_.size()) + extra;
  if (static_cast<long long>(out_->size()) < need) {
    throw py::value_error("out holds " + std::to_string(out_->size()) + " bytes; " + std::to_string(need) +
                          " are needed");
  }
}

}  // namespace quorvantix_python
