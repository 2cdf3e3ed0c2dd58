// read_header_document: a header region read without the KMS.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "buffer.h"
#include "quorvantix/header_document.h"

namespace py = pybind11;

namespace quorvantix_python {

void bind_document(py::module_& m) {
  m.def(
      "read_header_document",
      [](py::handle region) {
        const BufferView view(region, BufferView::Access::kRead, "region");
        // Filled without the GIL, so it must hold C++ values only; the Python objects are made
        // after the block. If the parser throws, unwinding takes the GIL back before the exception
        // is translated.
        quorvantix::HeaderDocument d;
        {
          py::gil_scoped_release nogil;
          d = quorvantix::read_header_document(reinterpret_cast<const char*>(view.data()), view.size());
        }
        py::dict out;
        out["mode"] = d.mode;
        // Bytes that are not UTF-8 become U+FFFD instead of raising, so the original bytes cannot
        // be recovered from this string.
        out["meta_data_key"] = py::bytes(d.meta_data_key).attr("decode")("utf-8", "replace");
        out["iv"] = py::bytes(reinterpret_cast<const char*>(d.iv.data()), d.iv.size());
        out["cipher_chunk_size"] = d.cipher_chunk_size;
        out["file_timestamp"] = d.file_timestamp;
        // surrogateescape keeps odd bytes recoverable: 0xFF becomes U+DCFF, and encoding with the
        // same handler gives 0xFF back. An absent text is None, distinct from an empty one.
        out["extra"] = d.extra ? py::object(py::bytes(*d.extra).attr("decode")("utf-8", "surrogateescape"))
                               : py::object(py::none());
        out["text_end"] = d.text_end;
        out["terminated"] = d.terminated;
        return out;
      },
      py::arg("region"),
      "read_header_document(region) -> dict: the header document of either format, read and checked\n"
      "without the KMS: mode, meta_data_key, iv, cipher_chunk_size, file_timestamp and extra (None when\n"
      "absent), and text_end, the offset of the NUL that ends the text. Raises HeaderError.");
}

}  // namespace quorvantix_python
