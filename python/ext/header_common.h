// What the two header classes share in Python: their common members, the
// header text, and construction with the KMS call made without the GIL.
#ifndef QUORVANTIX_PYTHON_HEADER_COMMON_H_
#define QUORVANTIX_PYTHON_HEADER_COMMON_H_

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace quorvantix_python {

// make_header constructs a header without the GIL: its constructor may make
// an HTTPS request to the KMS.
template <class Header, class... Args>
Header* make_header(Args&&... args) {
  pybind11::gil_scoped_release nogil;
  return new Header(std::forward<Args>(args)...);
}

// def_header_members adds what CtrHeader and CtrMacHeader have alike.
template <class Header>
void def_header_members(pybind11::class_<Header>& c) {
  namespace py = pybind11;
  c.def(
       "to_string",
       [](Header& h) { return py::bytes(h.to_string()); },
       "to_string() -> bytes: the magic and the JSON document, without the NUL.")
      .def(
          "to_bytes",
          [](Header& h) {
            std::string text = h.to_string();
            text.push_back('\0');
            return py::bytes(text);
          },
          "to_bytes() -> bytes: the magic, the JSON document and a NUL: what goes at the start of the\n"
          "header region (the rest of the region is unused).")
      .def_readonly("mode", &Header::mode)
      .def_readonly("header_size", &Header::header_size)
      .def_readonly("file_timestamp", &Header::file_timestamp, "Unix time in seconds when the header was made.")
      .def_readonly("key_size", &Header::key_size)
      .def_property_readonly(
          "meta_data_key", [](const Header& h) { return py::bytes(h.meta_data_key).attr("decode")("utf-8", "replace"); },
          "The wrapped data key (empty in a parsed header).")
      .def_property_readonly(
          "key", [](const Header& h) { return py::bytes(reinterpret_cast<const char*>(h.key), h.key_size); },
          "The data key in clear (a copy: Python cannot wipe it; the header wipes its own when it goes).")
      .def_property_readonly(
          "iv", [](const Header& h) { return py::bytes(reinterpret_cast<const char*>(h.iv), 16); },
          "The 16-byte IV: the counter block of plain offset 0.")
      .def_property_readonly(
          "extra", [](const Header& h) { return py::bytes(h.extra).attr("decode")("utf-8", "surrogateescape"); },
          "The writer's text.");
}

}  // namespace quorvantix_python

#endif  // QUORVANTIX_PYTHON_HEADER_COMMON_H_
