// CtrMacHeader (with its geometry), CtrMacEncrypter and CtrMacDecrypter.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "buffer.h"
#include "errors.h"
#include "header_common.h"
#include "quorvantix/ctr_mac.h"
#include "quorvantix/kms_client.h"

namespace py = pybind11;

namespace quorvantix_python {
namespace {

using Range = std::optional<std::pair<unsigned long, unsigned long>>;
using Offset = std::optional<unsigned long>;

// The geometry functions answer -1 for an input outside the file: None.
template <int (CtrMacHeader::*F)(unsigned long, unsigned long&)>
Offset offset_of(CtrMacHeader& h, unsigned long x) {
  unsigned long y = 0;
  if ((h.*F)(x, y) != 0) return std::nullopt;
  return y;
}

// F is a template argument rather than a function parameter, so each instantiation is an ordinary
// function whose address can be given to def. The same holds for offset_of and part_of. The two
// out-parameters become one tuple, which is built only when F returns 0.
template <int (CtrMacHeader::*F)(unsigned long, unsigned long&, unsigned long&)>
Range range_of(CtrMacHeader& h, unsigned long chunk) {
  unsigned long b = 0, e = 0;
  if ((h.*F)(chunk, b, e) != 0) return std::nullopt;
  return std::make_pair(b, e);
}

// For the geometry functions that take two inputs. parts comes before part, in the order of the
// Python arguments, and both go to F unchecked: F's result code alone decides between an offset
// and None.
template <int (CtrMacHeader::*F)(unsigned long, unsigned long, unsigned long&)>
Offset part_of(CtrMacHeader& h, unsigned long parts, unsigned long part) {
  unsigned long y = 0;
  if ((h.*F)(parts, part, y) != 0) return std::nullopt;
  return y;
}

void bind_header(py::module_& m) {
  py::class_<CtrMacHeader> header(m, "CtrMacHeader", R"doc(
The header of a chunked CTR-GMAC file and the file's geometry.

CtrMacHeader(mode, header_size, cipher_chunk_size, plain_total_size, kms, extra="")
    writing: mode "CTR-GMAC-128" exactly gives 16-byte keys, anything else
    "CTR-GMAC-256"; draws a key and an IV and has kms wrap the key.
CtrMacHeader(region, header_size, cipher_total_size, kms)
    parsing: region holds (at least) the header_size bytes of the header
    region of a file of cipher_total_size bytes; kms unwraps the key.

The file is cut into chunks of cipher_chunk_size bytes, each ending in a
16-byte GMAC tag; the header region sits inside the first chunk. Geometry
functions answer None for an input outside the file; ranges are half-open
(begin, end) tuples.
)doc");
  // The writing form takes five or six arguments and the parsing form four, so pybind11 can choose
  // by count.
  header
      .def(py::init([](const std::string& mode, unsigned long header_size, unsigned long cipher_chunk_size,
                       unsigned long plain_total_size, const KmsClient& kms, const std::string& extra) {
             return make_header<CtrMacHeader>(mode, header_size, cipher_chunk_size, plain_total_size, kms, extra);
           }),
           py::arg("mode"), py::arg("header_size"), py::arg("cipher_chunk_size"), py::arg("plain_total_size"),
           py::arg("kms"), py::arg("extra") = "")
      .def(py::init([](py::handle region, unsigned long header_size, unsigned long cipher_total_size,
                       const KmsClient& kms) {
             const BufferView view(region, BufferView::Access::kRead, "region");
             // The library is given header_size as the length, not the size of the view, so a
             // shorter buffer has to be refused here or the parser could be pointed past its end.
             // A region of 1,000 bytes with header_size 262,144 raises ValueError. A longer region
             // passes, and its surplus is not counted in the length handed on.
             if (view.size() < header_size) {
               throw py::value_error("region holds " + std::to_string(view.size()) + " bytes, fewer than header_size " +
                                     std::to_string(header_size));
             }
             return make_header<CtrMacHeader>(reinterpret_cast<const char*>(view.data()), header_size,
                                              cipher_total_size, kms);
           }),
           py::arg("region"), py::arg("header_size"), py::arg("cipher_total_size"), py::arg("kms"))
      .def_readonly("cipher_name", &CtrMacHeader::cipher_name)
      .def_readonly("mac_cipher_name", &CtrMacHeader::mac_cipher_name)
      .def_readonly("cipher_chunk_size", &CtrMacHeader::cipher_chunk_size)
      .def_readonly("plain_chunk_size", &CtrMacHeader::plain_chunk_size)
      .def_readonly("cipher_total_size", &CtrMacHeader::cipher_total_size)
      .def_readonly("plain_total_size", &CtrMacHeader::plain_total_size)
      .def_readonly("chunk_count", &CtrMacHeader::chunk_count)
      .def("cipher_to_plain_offset", &offset_of<&CtrMacHeader::cipher_to_plain_offset>, py::arg("cipher_offset"))
      .def("plain_to_cipher_offset", &offset_of<&CtrMacHeader::plain_to_cipher_offset>, py::arg("plain_offset"))
      .def("valid_plain_start_offset", &CtrMacHeader::valid_plain_start_offset, py::arg("plain_offset"))
      .def("valid_cipher_start_offset", &CtrMacHeader::valid_cipher_start_offset, py::arg("cipher_offset"))
      .def("plain_chunk_id", &offset_of<&CtrMacHeader::plain_chunk_id>, py::arg("plain_offset"))
      .def("cipher_chunk_id", &offset_of<&CtrMacHeader::cipher_chunk_id>, py::arg("cipher_offset"))
      .def("plain_start_offset", &offset_of<&CtrMacHeader::plain_start_offset>, py::arg("chunk_id"))
      .def("cipher_start_offset", &offset_of<&CtrMacHeader::cipher_start_offset>, py::arg("chunk_id"))
      .def("plain_chunk_range", &range_of<&CtrMacHeader::plain_chunk_range>, py::arg("chunk_id"))
      .def("cipher_chunk_range", &range_of<&CtrMacHeader::cipher_chunk_range>, py::arg("chunk_id"))
      .def("plain_partition", &part_of<&CtrMacHeader::plain_partition>, py::arg("parts"), py::arg("part"))
      .def("cipher_partition", &part_of<&CtrMacHeader::cipher_partition>, py::arg("parts"), py::arg("part"));
  // Adds the members that come from the same helper CtrHeader uses, so a change there shows in
  // both header classes.
  def_header_members(header);
}

// Chunker is CtrMacEncrypter or CtrMacDecrypter with a lock, so that an
// object shared between Python threads is used by one at a time.
template <class Chunk>
struct Chunker {
  // Keeps its own copy of the chunk size, so that a failed chunk can be numbered later without
  // going back to the header.
  Chunker(const CtrMacHeader& header, unsigned long start)
      : chunk(header, start), chunk_size(header.cipher_chunk_size) {}
  std::mutex mutex;
  Chunk chunk;
  unsigned long chunk_size;  // chunk k starts at file byte k * chunk_size (chunk 0 at the header size)

  template <int (Chunk::*F)(unsigned long&, unsigned long&)>
  Range next() {
    // This waits for the mutex with the GIL held. It cannot deadlock with the update methods,
    // because they give up the mutex before they ask for the GIL again. It can still hold up other
    // Python threads until a running update ends. Keep that release order when adding methods.
    std::lock_guard<std::mutex> lock(mutex);
    unsigned long b = 0, e = 0;
    if ((chunk.*F)(b, e) != 0) return std::nullopt;
    return std::make_pair(b, e);
  }

  // The current chunk's range by |F|, or a failure when none is left.
  template <int (Chunk::*F)(unsigned long&, unsigned long&)>
  std::pair<unsigned long, unsigned long> current(const char* who) {
    // next locks the mutex and frees it again before it returns. std::mutex is not recursive, so
    // current has to be called before the caller takes the lock itself. Asking for the range does
    // not move on to another chunk; the chunk update does that.
    Range r = next<F>();
    if (!r) throw CallFailed(std::string(who) + ": no chunk left");
    return *r;
  }
};

// Binds what both directions share: the constructor, the two range queries and the bare CTR
// update. The chunk and MAC methods differ in buffer sizes and in the error they raise, so each
// class adds its own afterwards.
template <class Chunk, int (Chunk::*Ctr)(unsigned char*, unsigned long, unsigned char*)>
void def_chunker_common(py::class_<Chunker<Chunk>>& c, const char* name, const char* ctr) {
  using Bound = Chunker<Chunk>;
  c.def(py::init<const CtrMacHeader&, unsigned long>(), py::arg("header"), py::arg("start"))
      .def("next_plain_chunk", &Bound::template next<&Chunk::next_plain_chunk>,
           "next_plain_chunk() -> (begin, end) | None: the plain range of the current chunk, None after the last.")
      .def("next_cipher_chunk", &Bound::template next<&Chunk::next_cipher_chunk>,
           "next_cipher_chunk() -> (begin, end) | None: the cipher range (file bytes) of the current chunk.")
      .def(
          ctr,
          [failure = std::string(name) + "::" + ctr + " failed"](Bound& self, py::handle data, py::handle out) {
            // No tag is produced or consumed here, so the output is as long as the input and out
            // needs no extra room. There is also no check against the current chunk's length,
            // unlike in the chunk updates.
            const InOut io(data, out, 0);
            int ok;
            {
              py::gil_scoped_release nogil;
              std::lock_guard<std::mutex> lock(self.mutex);
              ok = (self.chunk.*Ctr)(io.in(), io.size(), io.out());
            }
            if (ok != 1) throw CallFailed(failure);
          },
          py::arg("data"), py::arg("out") = py::none(),
          "Continues the CTR stream over data, into out or in place; no tag.");
}

// check_chunk_length refuses a buffer that is not the current chunk.
void check_chunk_length(const char* who, std::size_t given, unsigned long begin, unsigned long end) {
  // The ranges are half-open, so end - begin is the exact length. For a file with 1,048,576-byte
  // chunks and a 262,144-byte header region, chunk 0 has the cipher range 262,144 to 1,048,576:
  // 786,432 stored bytes, of which 786,416 are plain data and 16 are the tag. The check is for
  // equality, as a partial chunk cannot be processed by these calls.
  if (given != end - begin) {
    throw py::value_error(std::string(who) + ": the current chunk is " + std::to_string(end - begin) +
                          " bytes, not " + std::to_string(given));
  }
}

// Adds to the shared members the calls that produce tags: encrypt_chunk_update, which writes
// ciphertext and tag and moves on, and generate_mac, which returns a tag by itself.
void bind_encrypter(py::module_& m) {
  using Bound = Chunker<CtrMacEncrypter>;
  py::class_<Bound> c(m, "CtrMacEncrypter", R"doc(
Writes a chunked file's payload one chunk per call, from any chunk start.

CtrMacEncrypter(header, start): start is a chunk's plain start offset.
Loop: (pb, pe) = next_plain_chunk(), (cb, ce) = next_cipher_chunk();
encrypt_chunk_update(plain[pb:pe], out) writes pe - pb + 16 bytes (the
ciphertext, then the tag) for file bytes [cb, ce); stop at None.
)doc");
  def_chunker_common<CtrMacEncrypter, &CtrMacEncrypter::ctr_encrypt>(c, "CtrMacEncrypter", "ctr_encrypt");
  c.def(
       "encrypt_chunk_update",
       [](Bound& self, py::handle data, py::handle out) {
         // The tag follows the ciphertext, so out needs 16 bytes more than data: 1,048,560 plain
         // bytes need an out of 1,048,576. Passing None for out raises TypeError here, since data
         // has no declared room for the tag.
         const InOut io(data, out, 16);
         // The plain range is used because data is plaintext; the decrypter compares with the
         // cipher range instead. Once the last chunk is done this raises CallFailed, where
         // next_plain_chunk would return None.
         const auto [pb, pe] = self.current<&CtrMacEncrypter::next_plain_chunk>("CtrMacEncrypter");
         check_chunk_length("CtrMacEncrypter", io.size(), pb, pe);
         unsigned long written = 0;
         int ok;
         {
           py::gil_scoped_release nogil;
           std::lock_guard<std::mutex> lock(self.mutex);
           ok = self.chunk.encrypt_chunk_update(io.in(), io.size(), io.out(), &written);
         }
         if (ok != 1) throw CallFailed("CtrMacEncrypter::encrypt_chunk_update failed");
         return written;
       },
       py::arg("data"), py::arg("out"),
       "encrypt_chunk_update(data, out) -> int: encrypts the current chunk's plain bytes into out\n"
       "(len(data) + 16 bytes: ciphertext and tag), advances to the next chunk and returns the count.\n"
       "out may be data's own buffer when it has the 16 bytes of room. The GIL is released.")
      .def(
          "generate_mac",
          [](Bound& self, py::handle data) {
            const BufferView view(data, BufferView::Access::kRead, "data");
            // The tag is written to a C++ array while the GIL is released. The bytes object is
            // created from it only after the block, since making a Python object needs the GIL.
            unsigned char tag[16];
            int ok;
            {
              py::gil_scoped_release nogil;
              std::lock_guard<std::mutex> lock(self.mutex);
              ok = self.chunk.generate_mac(view.data(), view.size(), tag);
            }
            if (ok != 1) throw CallFailed("CtrMacEncrypter::generate_mac failed");
            return py::bytes(reinterpret_cast<const char*>(tag), 16);
          },
          py::arg("data"), "generate_mac(data) -> bytes: the 16-byte GMAC of data under the current chunk's IV.");
}

// Adds to the shared members the calls that check tags: decrypt_chunk_update, which raises on
// failure, and verify_mac, which answers with a bool.
void bind_decrypter(py::module_& m) {
  using Bound = Chunker<CtrMacDecrypter>;
  py::class_<Bound> c(m, "CtrMacDecrypter", R"doc(
Reads a chunked file one chunk per call, from any chunk start, verifying each
chunk's tag before it decrypts anything.

CtrMacDecrypter(header, start): start is a chunk's cipher start offset (the
header size, or a multiple of the chunk size). Loop: (cb, ce) =
next_cipher_chunk(); decrypt_chunk_update(file[cb:ce]) gives ce - cb - 16
plain bytes for next_plain_chunk()'s range; stop at None.
)doc");
  def_chunker_common<CtrMacDecrypter, &CtrMacDecrypter::ctr_decrypt>(c, "CtrMacDecrypter", "ctr_decrypt");
  c.def(
       "decrypt_chunk_update",
       [](Bound& self, py::handle data, py::handle out) {
         // The result is 16 bytes shorter than the input, so out may be too: a stored chunk of
         // 1,048,576 bytes needs an out of 1,048,560. Without out, the plaintext replaces the
         // start of data, which must then be a writable buffer such as a bytearray; bytes raises
         // TypeError.
         const InOut io(data, out, -16);
         const auto [cb, ce] = self.current<&CtrMacDecrypter::next_cipher_chunk>("CtrMacDecrypter");
         check_chunk_length("CtrMacDecrypter", io.size(), cb, ce);
         unsigned long written = 0;
         int ok;
         {
           py::gil_scoped_release nogil;
           std::lock_guard<std::mutex> lock(self.mutex);
           ok = self.chunk.decrypt_chunk_update(io.in(), io.size(), io.out(), &written);
         }
         // Chunk 0 starts at the header size, which is less than a chunk, so the division gives 0
         // for it. With 1,048,576-byte chunks, cb = 262,144 gives chunk 0 and cb = 3,145,728 gives
         // chunk 3. The range goes along so that the Python error can tell which file bytes are
         // affected.
         if (ok != 1) throw TamperedChunk(cb / self.chunk_size, cb, ce);
         return written;
       },
       py::arg("data"), py::arg("out") = py::none(),
       "decrypt_chunk_update(data, out=None) -> int: verifies the current stored chunk (ciphertext and\n"
       "tag, len(data) bytes) and only then decrypts it into out (len(data) - 16 bytes), or in place at\n"
       "the start of data; advances and returns the count. A wrong tag raises TamperedChunkError,\n"
       "writes nothing and stays at the chunk. The GIL is released.")
      .def(
          "verify_mac",
          [](Bound& self, py::handle data, py::handle tag) {
            const BufferView d(data, BufferView::Access::kRead, "data"), t(tag, BufferView::Access::kRead, "tag");
            // verify_mac receives the tag as a pointer without a length, so a shorter buffer must
            // be turned away before the call. A wrong length is a ValueError; False is kept for a
            // tag that was compared and did not match.
            if (t.size() != 16) throw py::value_error("the tag is 16 bytes, not " + std::to_string(t.size()));
            // Here the GIL stays released up to the return, which works because the result is a
            // plain bool. Destruction runs backwards: the mutex is freed, the GIL is taken back,
            // and then the two views are released. They must stay declared above this line,
            // because PyBuffer_Release needs the GIL.
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(self.mutex);
            return self.chunk.verify_mac(d.data(), d.size(), t.data()) == 1;
          },
          py::arg("data"), py::arg("tag"),
          "verify_mac(data, tag) -> bool: whether tag is the GMAC of data under the current chunk's IV.");
}

}  // namespace

// CtrMacHeader is registered first so that the signatures pybind11 generates for the two chunk
// classes can show its Python name.
void bind_ctr_mac(py::module_& m) {
  m.attr("CTR_GMAC_128") = CTR_GMAC_128;
  bind_header(m);
  bind_encrypter(m);
  bind_decrypter(m);
}

}  // namespace quorvantix_python
