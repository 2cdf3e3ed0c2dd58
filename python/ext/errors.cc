/*
 * Turns C++ exceptions into the package's Python exceptions. The exception classes build their
 * message when they are constructed and keep the details as fields. When one leaves a bound
 * function, the translator set up by register_errors picks the Python class, and raise creates it
 * with those fields as keyword arguments. KMS failures take one route, whether they come from a
 * direct client call or from inside a header.
 */
#include "errors.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "quorvantix/header_error.h"

namespace py = pybind11;

namespace quorvantix_python {

// end is exclusive. Chunk 3 of a file with 1,048,576-byte chunks reads "chunk 3 (file bytes
// 3145728-4194304)".
TamperedChunk::TamperedChunk(unsigned long chunk, unsigned long begin, unsigned long end)
    : std::runtime_error("chunk " + std::to_string(chunk) + " (file bytes " + std::to_string(begin) + "-" +
                         std::to_string(end) + ") failed authentication: the file was modified or damaged"),
      chunk(chunk),
      begin(begin),
      end(end) {}

namespace {

// kms_summary says in words what |f| says in values.
std::string kms_summary(const KmsFailure& f) {
  // The sentence depends on the kind; the details follow in brackets, and those that are zero or
  // empty are left out. A refusal with status 403 and no other detail ends in ", HTTP 403)".
  std::string text;
  switch (f.kind) {
    case KmsFailure::Kind::kRefused:
      text = "the KMS refused the request";
      break;
    case KmsFailure::Kind::kBadAnswer:
    case KmsFailure::Kind::kTooLarge:
      text = "the KMS sent an answer that is not a KMS document";
      break;
    default:
      text = "no answer from the KMS";
  }
  text += std::string(" (") + kms_failure_kind_name(f.kind);
  if (f.curl_code != 0) text += ", curl error " + std::to_string(f.curl_code);
  if (f.http_status != 0) text += ", HTTP " + std::to_string(f.http_status);
  if (!f.service_code.empty()) text += ", " + f.service_code;
  if (!f.service_message.empty()) text += ": " + f.service_message;
  return text + ")";
}

std::string kms_message(const std::string& call, const KmsFailure& f) {
  return "KmsClient::" + call + ": " + kms_summary(f);
}

// kBadAnswer and kTooLarge fall to the default, as does a kind added later. A new kind that means
// no answer came has to be listed above to be raised as KmsUnreachableError.
const char* kms_error_class(KmsFailure::Kind kind) {
  switch (kind) {
    case KmsFailure::Kind::kRefused:
      return "KmsRefusedError";
    case KmsFailure::Kind::kUnreachable:
    case KmsFailure::Kind::kTls:
    case KmsFailure::Kind::kTimeout:
    case KmsFailure::Kind::kTransport:
      return "KmsUnreachableError";
    default:
      return "KmsError";
  }
}

}  // namespace

// The base class is initialised before the member, so the message is built from failure before its
// contents are moved away.
KmsCallFailed::KmsCallFailed(const std::string& call, KmsFailure failure)
    : std::runtime_error(kms_message(call, failure)), failure(std::move(failure)) {}

namespace {

// raise sets the pending Python exception to errors.<name>(message, **attrs).
void raise(const char* name, const char* message, const py::dict& attrs = py::dict()) {
  py::object type = py::module_::import("quorvantix._errors").attr(name);
  // The attribute names become keyword arguments of the Python class, so a name changed here must
  // change in its constructor too.
  py::object error = type(message, **attrs);
  PyErr_SetObject(type.ptr(), error.ptr());
}

// raise_kms sets the pending exception to the KmsError subclass of |f|.
void raise_kms(const std::string& message, const KmsFailure& f) {
  raise(kms_error_class(f.kind), message.c_str(),
        py::dict(py::arg("kind") = kms_failure_kind_name(f.kind), py::arg("curl_code") = f.curl_code,
                 py::arg("http_status") = f.http_status, py::arg("service_code") = f.service_code,
                 py::arg("service_message") = f.service_message, py::arg("body") = f.body_excerpt));
}

}  // namespace

void register_errors(py::module_& m) {
  (void)m;
  // The order of the handlers matters: TamperedChunk, KmsCallFailed and std::system_error all
  // derive from std::exception, so the general handler must come last or it would take them all as
  // plain Error. A bare throw passes the exception on to the translators pybind11 had before this
  // one.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const py::builtin_exception&) {
      throw;  // TypeError, ValueError ... of the binding itself
    } catch (const py::error_already_set&) {
      throw;
    } catch (const TamperedChunk& e) {
      raise("TamperedChunkError", e.what(), py::dict(py::arg("chunk") = e.chunk, py::arg("begin") = e.begin,
                                                     py::arg("end") = e.end));
    } catch (const quorvantix::HeaderError& e) {
      if (e.kms_failure().kind != KmsFailure::Kind::kNone) {
        // The header's one request to the KMS failed: its KmsError, with the
        // header's message in front.
        raise_kms(std::string(e.what()) + ": " + kms_summary(e.kms_failure()), e.kms_failure());
        return;
      }
      // The reason becomes an identifier-like string for Python code to compare: "a b" would turn
      // into "a_b".
      std::string reason = quorvantix::reason_name(e.reason());
      for (char& c : reason) c = c == ' ' ? '_' : c;
      raise("HeaderError", e.what(), py::dict(py::arg("reason") = reason));
    } catch (const KmsCallFailed& e) {
      raise_kms(e.what(), e.failure);
    } catch (const std::system_error& e) {
      // OSError called with a number and a text chooses its own subclass, so on POSIX code 2
      // arrives as FileNotFoundError.
      PyErr_SetObject(PyExc_OSError, py::make_tuple(e.code().value(), e.what()).ptr());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // std::runtime_error of the constructors, the JSON library's errors
      // of a damaged header, and CallFailed.
      raise("Error", e.what());
    }
  });
}

}  // namespace quorvantix_python
