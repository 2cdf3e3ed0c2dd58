/*
 * Drives CtrMacEncrypter and CtrMacDecrypter chunk by chunk over files laid out by a CtrMacHeader.
 * encrypt_file and decrypt_file carry a file through one object each, and the tests compare the
 * bytes with a plain CTR stream, with GMAC tags from a separate implementation and with objects
 * started in the middle of a file. The objects keep a position: a full chunk that succeeds moves
 * it on, while a refused one leaves it in place so that the same chunk can be tried again. Chunks
 * must therefore be passed in file order.
 */
#include "quorvantix/ctr_mac.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "aes_cpu/src/mac_fault_injection.h"
#include "quorvantix/chunk_geometry.h"
#include "quorvantix/ctr.h"
#include "tests/support/file_test.h"
#include "tests/support/kms_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer.h"

namespace {

using Bytes = std::vector<unsigned char>;
using quorvantix::testing::LogCapture;
using ChunkTest = quorvantix::testing::KmsSuite;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

// encrypt_file writes the whole chunked file (header region included) with
// one encrypter from plain offset 0, which walks the same chunks as the
// header's geometry.
Bytes encrypt_file(CtrMacHeader header, const Bytes& plain) {
  Bytes file(header.cipher_total_size, 0);
  header.to_bytes(reinterpret_cast<char*>(file.data()));
  CtrMacEncrypter encrypter(header, 0);
  const quorvantix::ChunkGeometry geometry = header.geometry();
  quorvantix::for_each_chunk(geometry, geometry.whole_file(), [&](const quorvantix::Chunk& c) {
    unsigned long pb, pe, cb, ce, written = 0;
    // Both calls report the next chunk without moving past it, so they can be made together; the
    // update further down is what advances the encrypter.
    EXPECT_EQ(encrypter.next_plain_chunk(pb, pe), 0);
    EXPECT_EQ(encrypter.next_cipher_chunk(cb, ce), 0);
    EXPECT_EQ((quorvantix::ByteRange{pb, pe}), c.plain);
    EXPECT_EQ((quorvantix::ByteRange{cb, ce}), c.cipher);
    Bytes chunk(plain.begin() + c.plain.begin, plain.begin() + c.plain.end);
    EXPECT_EQ(encrypter.encrypt_chunk_update(chunk.data(), chunk.size(), &file[c.cipher.begin], &written), 1);
    EXPECT_EQ(written, c.cipher.size());
  });
  unsigned long pb = 0, pe = 0;
  // After the last chunk the result is -1 and both bounds are set to the plain length, so the
  // range handed back is empty.
  EXPECT_EQ(encrypter.next_plain_chunk(pb, pe), -1);
  EXPECT_EQ(pb, header.plain_total_size);
  EXPECT_EQ(pe, header.plain_total_size);
  return file;
}

// decrypt_file reads it back from cipher offset |start|, a chunk start, to
// the end; empty on failure.
Bytes decrypt_file(const CtrMacHeader& header, const Bytes& file, unsigned long start) {
  // The decrypter has to be built first: it throws for an offset that is not a chunk start, so the
  // chunk id below is dereferenced only for offsets that have one.
  CtrMacDecrypter decrypter(header, start);
  const quorvantix::ChunkGeometry geometry = header.geometry();
  const auto rest = geometry.chunk_run(*geometry.cipher_chunk_id(start), geometry.chunk_count());
  Bytes plain;
  const bool read = quorvantix::for_each_chunk(geometry, *rest, [&](const quorvantix::Chunk& c) {
    Bytes chunk(file.begin() + c.cipher.begin, file.begin() + c.cipher.end);
    Bytes out(chunk.size() - 16);
    unsigned long written = 0;
    // One refused chunk fails the whole read, and plain text gathered before it is dropped. An
    // empty result can mean only failure, since a header for zero plain bytes is refused.
    if (decrypter.decrypt_chunk_update(chunk.data(), chunk.size(), out.data(), &written) != 1) return false;
    EXPECT_EQ(written, c.plain.size());
    plain.insert(plain.end(), out.begin(), out.end());
    return true;
  });
  return read ? plain : Bytes{};
}

// The counter block IV + ceil(p / 16), worked out with 128-bit integers.
Bytes gmac_iv(const unsigned char* iv, unsigned long p) {
  // Reads the IV as one big-endian number, adds the block count rounded up and writes it back; a
  // carry out of 128 bits is lost. For p = 4076 the sum is (4076 + 15) / 16 = 255, although the
  // keystream at that byte still comes from block 254.
  unsigned __int128 counter = 0;
  for (int i = 0; i < 16; ++i) counter = counter << 8 | iv[i];
  counter += (p + 15) / 16;
  Bytes out(16);
  for (int i = 15; i >= 0; --i, counter >>= 8) out[i] = static_cast<unsigned char>(counter);
  return out;
}

// Every chunk's ciphertext and tag, checked against CtrEncrypter and
// python3-cryptography, for chunk starts on and off 16-byte boundaries.
TEST_F(ChunkTest, FileMatchesCtrStreamAndIndependentGmacTags) {
  // With chunks of 8192, chunk 1 starts at plain byte 8192 - 4096 - 16 = 4080, a multiple of 16,
  // for the first size. For the second it starts at 4076, where the stream crosses the chunk
  // border 12 bytes into a block.
  for (const unsigned long header_size : {4096ul, 4100ul}) {
    for (const std::string mode : {"CTR-GMAC-128", "CTR-GMAC-256"}) {
      SCOPED_TRACE(mode + ", header " + std::to_string(header_size));
      const unsigned long chunk = 8192;
      const Bytes plain = random_bytes(3 * chunk + 1000, 1);
      CtrMacHeader header(mode, header_size, chunk, plain.size(), kms(), "");
      const Bytes file = encrypt_file(header, plain);

      Bytes stream = plain;
      // One CTR stream over the whole text is the reference. Region and tags take up no stream
      // positions, so the ciphertext areas joined together have to equal it.
      CtrEncrypter ctr(mode == "CTR-GMAC-128" ? CTR_128 : CTR_256, header.key, header.iv, 0);
      ASSERT_EQ(ctr.encrypt_update(stream.data(), stream.size(), stream.data()), 1);

      std::vector<std::string> peer_lines;
      Bytes ciphertext_areas;
      std::vector<Bytes> tags;
      const quorvantix::ChunkGeometry geometry = header.geometry();
      quorvantix::for_each_chunk(geometry, geometry.whole_file(), [&](const quorvantix::Chunk& c) {
        const Bytes ct(file.begin() + c.cipher.begin, file.begin() + c.cipher.end - 16);
        ciphertext_areas.insert(ciphertext_areas.end(), ct.begin(), ct.end());
        tags.emplace_back(file.begin() + c.cipher.end - 16, file.begin() + c.cipher.end);
        // The tag uses the same key as the CTR stream, and its IV comes from the chunk's plain
        // start, which ties a tag to its place in the file.
        peer_lines.push_back(quorvantix::testing::hex_encode(Bytes(header.key, header.key + header.key_size)) + " " +
                             quorvantix::testing::hex_encode(gmac_iv(header.iv, c.plain.begin)) + " " +
                             quorvantix::testing::hex_encode(ct));
      });
      EXPECT_EQ(tags.size(), header.chunk_count);
      EXPECT_EQ(ciphertext_areas, stream);
      const auto expected_tags = quorvantix::testing::run_peer("gmac", peer_lines);
      ASSERT_EQ(expected_tags.size(), tags.size());
      for (std::size_t k = 0; k < tags.size(); ++k) {
        EXPECT_EQ(quorvantix::testing::hex_encode(tags[k]), expected_tags[k]) << "chunk " << k;
      }
      EXPECT_EQ(decrypt_file(header, file, header_size), plain);
    }
  }
}

// H = 4,096, C = 16 MiB, L = 50,000,000: three chunks, and an encrypter or
// decrypter started at chunk 1 gives exactly chunk 1 of a full pass.
TEST_F(ChunkTest, WorkedExampleFromEveryChunkStart) {
  const Bytes plain = random_bytes(50000000, 2);
  CtrMacHeader header(CTR_GMAC_128, 4096, 16777216, plain.size(), kms(), "");
  const Bytes file = encrypt_file(header, plain);
  ASSERT_EQ(file.size(), 50004144u);

  // Chunk 0 holds 16777216 - 4096 - 16 = 16773104 plain bytes and chunk 1 holds 16777216 - 16 =
  // 16777200, which puts chunk 2 at plain byte 33550304.
  const unsigned long plain_starts[] = {0, 16773104, 33550304};
  const unsigned long cipher_starts[] = {4096, 16777216, 33554432};
  const unsigned long cipher_ends[] = {16777216, 33554432, 50004144};
  for (int k = 1; k < 3; ++k) {
    CtrMacEncrypter encrypter(header, plain_starts[k]);
    const unsigned long plain_len = cipher_ends[k] - cipher_starts[k] - 16;
    Bytes in(plain.begin() + plain_starts[k], plain.begin() + plain_starts[k] + plain_len);
    Bytes out(plain_len + 16);
    unsigned long written = 0;
    ASSERT_EQ(encrypter.encrypt_chunk_update(in.data(), in.size(), out.data(), &written), 1);
    EXPECT_EQ(out, Bytes(file.begin() + cipher_starts[k], file.begin() + cipher_ends[k])) << "chunk " << k;

    const Bytes tail = decrypt_file(header, file, cipher_starts[k]);
    EXPECT_EQ(tail, Bytes(plain.begin() + plain_starts[k], plain.end())) << "from chunk " << k;
  }

  // 16773088 is one whole block before chunk 1, so being a multiple of 16 is not enough; 50000000
  // is the end of the text, where no chunk begins.
  for (const unsigned long bad : {16773088ul, 50000000ul, 1ul}) {
    try {
      CtrMacEncrypter encrypter(header, bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "CtrMacEncrypter: invalid start offset");
    }
  }
  // 0 lies in the region, 4097 is one past the start of chunk 0, 16777200 is where that chunk's
  // tag begins and 50004144 is the end of the file.
  for (const unsigned long bad : {0ul, 4097ul, 16777200ul, 50004144ul}) {
    try {
      CtrMacDecrypter decrypter(header, bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "CtrMacDecrypter: invalid start offset");
    }
  }
}

TEST_F(ChunkTest, TamperingIsRefusedAndNothingIsWritten) {
  const unsigned long chunk = 8192, header_size = 4096;
  const Bytes plain = random_bytes(4 * chunk, 3);
  CtrMacHeader header(CTR_GMAC_128, header_size, chunk, plain.size(), kms(), "");
  const Bytes file = encrypt_file(header, plain);

  struct Tamper {
    const char* what;
    std::function<void(Bytes&)> apply;
  };
  // Chunk 1 is bytes 8192 to 16383 of the file, and its tag is the last 16 of them. The copied
  // chunk 2 brings a tag that is valid at its own place, so only the position that enters the
  // tag's IV gives it away.
  const Tamper tampers[] = {
      {"bit flipped in chunk 1's ciphertext", [&](Bytes& f) { f[chunk + 100] ^= 0x04; }},
      {"bit flipped in chunk 1's tag", [&](Bytes& f) { f[2 * chunk - 1] ^= 0x80; }},
      {"chunk 2 copied over chunk 1",
       [&](Bytes& f) { std::copy(f.begin() + 2 * chunk, f.begin() + 3 * chunk, f.begin() + chunk); }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.what);
    Bytes bad = file;
    t.apply(bad);
    CtrMacDecrypter decrypter(header, chunk);  // chunk 1
    LogCapture log;
    // The 0xEE fill and the 7 are markers: the tag is checked before anything is put out, so a
    // refused chunk must leave both untouched.
    Bytes out(chunk - 16, 0xEE);
    unsigned long written = 7;
    EXPECT_EQ(decrypter.decrypt_chunk_update(&bad[chunk], chunk, out.data(), &written), 0);
    EXPECT_EQ(out, Bytes(chunk - 16, 0xEE));
    EXPECT_EQ(written, 7u);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "CtrMacDecrypter::verify_mac mac tag is invalid");
    EXPECT_EQ(records[0].file, "ctr_mac.cc");
    EXPECT_EQ(records[0].severity, google::GLOG_WARNING);
    // The intact chunk is accepted afterwards.
    Bytes intact(file.begin() + chunk, file.begin() + 2 * chunk);
    // The same object is used again, which shows that the refusal did not move it. Chunk 1
    // decrypts to plain bytes 4080 to 12255.
    EXPECT_EQ(decrypter.decrypt_chunk_update(intact.data(), chunk, out.data(), &written), 1);
    EXPECT_EQ(out, Bytes(plain.begin() + (chunk - 16) - header_size, plain.begin() + 2 * (chunk - 16) - header_size));
  }

  // Lengths: too long is refused silently, one short fails the tag, below a
  // tag's length touches nothing.
  CtrMacDecrypter decrypter(header, header_size);
  LogCapture log;
  // Chunk 0 stores 4096 bytes after the region and this copy holds 4097. All of them are too many,
  // two fewer give 4095 so that the tag is read from shifted bytes, and 15 cannot hold a tag.
  Bytes chunk0(file.begin() + header_size, file.begin() + chunk + 1);
  Bytes out(chunk, 0xEE);
  unsigned long written = 0;
  EXPECT_EQ(decrypter.decrypt_chunk_update(chunk0.data(), chunk0.size(), out.data(), &written), 0);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(decrypter.decrypt_chunk_update(chunk0.data(), chunk0.size() - 2, out.data(), &written), 0);
  EXPECT_EQ(log.records().size(), 1u);
  EXPECT_EQ(decrypter.decrypt_chunk_update(chunk0.data(), 15, out.data(), &written), 0);
  EXPECT_EQ(out, Bytes(chunk, 0xEE));
}

TEST_F(ChunkTest, WrongHeaderSizeOrTruncationIsRefused) {
  const unsigned long chunk = 8192;
  const Bytes plain = random_bytes(3 * chunk, 4);
  CtrMacHeader header("CTR-GMAC-256", 4096, chunk, plain.size(), kms(), "");
  const Bytes file = encrypt_file(header, plain);

  // Read with another header_size, the geometry and the first tag differ.
  const CtrMacHeader wrong(reinterpret_cast<const char*>(file.data()), 4100, file.size(), kms());
  EXPECT_TRUE(decrypt_file(wrong, file, 4100).empty());

  // Cut inside the last chunk: its tag no longer matches.
  for (const unsigned long cut : {1ul, 5ul, 100ul}) {
    const Bytes truncated(file.begin(), file.end() - cut);
    const CtrMacHeader parsed(reinterpret_cast<const char*>(truncated.data()), 4096, truncated.size(), kms());
    EXPECT_TRUE(decrypt_file(parsed, truncated, 4096).empty()) << "cut " << cut;
  }
}

// A chunk whose MAC cannot be computed is refused, the stream rolled back
// exactly (inside a keystream block too), and the retry gives the bytes of
// an uninterrupted run.
TEST_F(ChunkTest, RetryAfterAFailedChunkMatchesAnUninterruptedRun) {
  const unsigned long chunk = 8192;
  const Bytes plain = random_bytes(3 * chunk, 5);
  CtrMacHeader header(CTR_GMAC_128, 4100, chunk, plain.size(), kms(), "");

  // A short first call leaves the stream 5 bytes into a keystream block.
  using quorvantix::MacStep;
  // Encrypts 5 bytes and then two pieces of 1000 with one object, collecting ciphertext and tags.
  // With inject set, the first piece is refused once and sent again, so the second piece also
  // shows whether the stream stands at byte 1005 after the retry. Without it, step has no effect.
  auto run = [&](bool inject, MacStep step) {
    CtrMacEncrypter encrypter(header, 0);
    Bytes output;
    Bytes in(plain.begin(), plain.begin() + 5), out(5 + 16);
    unsigned long written = 0;
    EXPECT_EQ(encrypter.encrypt_chunk_update(in.data(), 5, out.data(), &written), 1);
    output.insert(output.end(), out.begin(), out.begin() + written);
    for (int k = 0; k < 2; ++k) {
      Bytes piece(plain.begin() + 5 + k * 1000, plain.begin() + 5 + (k + 1) * 1000);
      Bytes result(piece.size() + 16, 0);
      unsigned long b0, e0, b1, e1;
      encrypter.next_plain_chunk(b0, e0);
      if (inject && k == 0) {
        LogCapture log;
        // The failure applies to a single call, so the retry below needs no reset.
        quorvantix::inject_mac_failure(step);
        EXPECT_EQ(encrypter.encrypt_chunk_update(piece.data(), piece.size(), result.data(), &written), 0);
        const auto records = log.records();
        EXPECT_EQ(records.size(), 1u);
        // The lambda returns a value, which rules out an ASSERT_ here; the guard keeps records[0]
        // from being read when nothing was logged.
        if (!records.empty()) {
          EXPECT_EQ(records[0].message, step == MacStep::kFetch
                                            ? "CtrMacEncrypter::generate_mac EVP_MAC_fetch fail"
                                            : "CtrMacEncrypter::generate_mac EVP_MAC_final fail");
        }
        encrypter.next_plain_chunk(b1, e1);
        EXPECT_EQ(b1, b0);  // the chunk stays
      }
      EXPECT_EQ(encrypter.encrypt_chunk_update(piece.data(), piece.size(), result.data(), &written), 1);
      output.insert(output.end(), result.begin(), result.begin() + written);
    }
    return output;
  };
  const Bytes uninterrupted = run(/*inject=*/false, MacStep::kFetch);
  // Before the CTR pass, and after it: the stream must be put back.
  EXPECT_EQ(run(/*inject=*/true, MacStep::kFetch), uninterrupted);
  // At kFinal the CTR pass has already moved the stream from byte 5 to 1005, so the rollback has
  // to restore a position inside block 0 and not just a block number.
  EXPECT_EQ(run(/*inject=*/true, MacStep::kFinal), uninterrupted);

  // The decrypter refuses the same way and reads the chunk on the retry.
  const Bytes file = encrypt_file(header, plain);
  CtrMacDecrypter decrypter(header, 4100);
  Bytes chunk0(file.begin() + 4100, file.begin() + chunk), out(chunk0.size() - 16);
  unsigned long written = 0;
  quorvantix::inject_mac_failure(quorvantix::MacStep::kFinal);
  EXPECT_EQ(decrypter.decrypt_chunk_update(chunk0.data(), chunk0.size(), out.data(), &written), 0);
  EXPECT_EQ(decrypter.decrypt_chunk_update(chunk0.data(), chunk0.size(), out.data(), &written), 1);
  EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + out.size()));
}

TEST_F(ChunkTest, OneByteFileAndLogging) {
  CtrMacHeader header(CTR_GMAC_128, 4096, 16777216, 1, kms(), "");
  const Bytes plain = {0x5A};
  const Bytes file = encrypt_file(header, plain);
  ASSERT_EQ(file.size(), 4096u + 17);
  EXPECT_TRUE(google::IsGoogleLoggingInitialized());
  CtrMacDecrypter decrypter(header, 4096);
  Bytes stored(file.begin() + 4096, file.end()), out(1);
  unsigned long written = 0;
  ASSERT_EQ(decrypter.decrypt_chunk_update(stored.data(), 17, out.data(), &written), 1);
  EXPECT_EQ(out, plain);
  unsigned long b = 0, e = 0;
  // With the only chunk read, both bounds stand at the file's end, 4113, and a further update is
  // refused even for bytes that were accepted before.
  EXPECT_EQ(decrypter.next_cipher_chunk(b, e), -1);
  EXPECT_EQ(b, 4096u + 17);
  EXPECT_EQ(e, 4096u + 17);
  EXPECT_EQ(decrypter.decrypt_chunk_update(stored.data(), 17, out.data(), &written), 0);
}

// N writers each take one part of the geometry and pwrite into one file; M
// readers take parts of the same geometry. The file equals a single-threaded
// run.
TEST_F(ChunkTest, ParallelWritersAndReadersOnOneFile) {
  const unsigned long chunk = 65536;
  // The text takes 38 chunks, the last with 5465 plain bytes, which neither 5 writers nor 3
  // readers can share evenly.
  const Bytes plain = random_bytes(37 * chunk + 777, 6);
  CtrMacHeader header("CTR-GMAC-256", 4096, chunk, plain.size(), kms(), "parallel");
  const Bytes single = encrypt_file(header, plain);

  char path[] = "/tmp/qvx-parallel-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Zero-filled like the buffer in encrypt_file, so that the bytes after the text match when the
  // whole file is compared.
  std::vector<char> region(4096);
  header.to_bytes(region.data());
  ASSERT_EQ(pwrite(fd, region.data(), region.size(), 0), static_cast<ssize_t>(region.size()));

  const unsigned long writers = 5, readers = 3;
  std::vector<std::thread> threads;
  const quorvantix::ChunkGeometry geometry = header.geometry();
  for (unsigned long w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const quorvantix::Part part = *geometry.part(writers, w);
      // An empty part has no chunk to start from, and the encrypter's constructor throws for an
      // offset that is not a chunk start.
      if (part.empty()) return;
      CtrMacEncrypter encrypter(header, part.plain.begin);
      quorvantix::for_each_chunk(geometry, part, [&](const quorvantix::Chunk& c) {
        Bytes in(plain.begin() + c.plain.begin, plain.begin() + c.plain.end), out(c.cipher.size());
        unsigned long written = 0;
        ASSERT_EQ(encrypter.encrypt_chunk_update(in.data(), in.size(), out.data(), &written), 1);
        // pwrite takes its own offset and leaves the descriptor's file position alone, so the
        // threads can share fd without a lock.
        ASSERT_EQ(pwrite(fd, out.data(), written, static_cast<off_t>(c.cipher.begin)), static_cast<ssize_t>(written));
      });
    });
  }
  // The writers must finish before the file is read back. The joined threads are then cleared,
  // because joining them a second time after the readers would throw.
  for (auto& t : threads) t.join();
  threads.clear();

  Bytes from_disk(single.size());
  ASSERT_EQ(pread(fd, from_disk.data(), from_disk.size(), 0), static_cast<ssize_t>(from_disk.size()));
  EXPECT_EQ(from_disk, single);

  // Sized in full beforehand, so the readers fill separate ranges and the vector never reallocates
  // under them.
  Bytes restored(plain.size(), 0);
  for (unsigned long r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      const quorvantix::Part part = *geometry.part(readers, r);
      if (part.empty()) return;
      CtrMacDecrypter decrypter(header, part.cipher.begin);
      quorvantix::for_each_chunk(geometry, part, [&](const quorvantix::Chunk& c) {
        Bytes in(c.cipher.size());
        unsigned long written = 0;
        ASSERT_EQ(pread(fd, in.data(), in.size(), static_cast<off_t>(c.cipher.begin)), static_cast<ssize_t>(in.size()));
        ASSERT_EQ(decrypter.decrypt_chunk_update(in.data(), in.size(), &restored[c.plain.begin], &written), 1);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(restored, plain);
  close(fd);
  unlink(path);
}

}  // namespace
