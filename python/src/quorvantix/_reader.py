"""quorvantix.open: a read-only, seekable binary file over an encrypted file
that decrypts only what a read touches."""

import collections
import concurrent.futures
import io
import os
import threading

from . import _core
from ._errors import Error, TamperedChunkError
from ._files import default_workers
from ._format import parse_header


class ReaderStats:
    """What a reader has decrypted so far.

    chunks_decrypted: chunks verified and decrypted (chunked format);
    cache_hits: reads served from the cache of decrypted chunks;
    bytes_decrypted: plain bytes produced (both formats).
    """

    __slots__ = ("chunks_decrypted", "cache_hits", "bytes_decrypted", "_lock")

    def __init__(self):
        self.chunks_decrypted = self.cache_hits = self.bytes_decrypted = 0
        self._lock = threading.Lock()

    def _add(self, chunks=0, hits=0, nbytes=0):
        with self._lock:
            self.chunks_decrypted += chunks
            self.cache_hits += hits
            self.bytes_decrypted += nbytes

    def __repr__(self):
        return "ReaderStats(chunks_decrypted=%d, cache_hits=%d, bytes_decrypted=%d)" % (
            self.chunks_decrypted, self.cache_hits, self.bytes_decrypted)


class _RawReader(io.RawIOBase):
    """The raw layer: a position, pread on the encrypted file, and the
    format's way of turning a plain range into decrypted bytes (read_at)."""

    def __init__(self, fd, name, header, size):
        super().__init__()
        self._fd, self.name, self.header, self.size = fd, name, header, size
        self.stats = ReaderStats()
        self._pos = 0
        self._pos_lock = threading.Lock()

    def readable(self):
        return True

    def seekable(self):
        return True

    def tell(self):
        self._checkClosed()
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        self._checkClosed()
        with self._pos_lock:
            base = {io.SEEK_SET: 0, io.SEEK_CUR: self._pos, io.SEEK_END: self.size}[whence]
            if base + offset < 0:
                raise ValueError("negative seek position %d" % (base + offset))
            self._pos = base + offset
            return self._pos

    def readinto(self, b):
        self._checkClosed()
        with self._pos_lock:
            n = self.read_at(self._pos, b)
            self._pos += n
            return n

    def read_at(self, offset, b):
        """Fills b with the plain bytes from offset on, without moving the
        position; returns the count, short at the end of the file."""
        view = memoryview(b).cast("B")
        n = max(0, min(len(view), self.size - offset))
        return self._decrypt_range(offset, view[:n]) if n else 0

    def close(self):
        if not self.closed:
            try:
                os.close(self._fd)
            finally:
                super().close()


class _CtrReader(_RawReader):
    """Plain CTR files: exactly the bytes asked for are read and decrypted,
    by a CTR stream made at their offset."""

    def __init__(self, fd, name, header, base):
        super().__init__(fd, name, header, os.fstat(fd).st_size - base)
        self._base = base

    def _decrypt_range(self, offset, view):
        got = _core._ctr_read(self.header, self._fd, self._base, offset, view)
        if got != len(view):
            raise Error("%s is shorter than it was when opened" % self.name)
        self.stats._add(nbytes=got)
        return got


class _ChunkedReader(_RawReader):
    """Chunked files: every chunk that a read touches is verified and
    decrypted as a whole. Chunks that a read covers entirely are decrypted
    straight into the caller's buffer, several at once; the chunks at the
    ends of a read go through a small LRU cache, since the next read
    usually continues in them."""

    def __init__(self, fd, name, header, cache_chunks, workers):
        super().__init__(fd, name, header, header.plain_total_size)
        self._cache = collections.OrderedDict()
        self._cache_chunks = max(1, cache_chunks)
        self._cache_lock = threading.Lock()
        self._workers = workers
        self._pool = None

    def _decrypt_range(self, offset, view):
        end = offset + len(view)
        first = self.header.plain_chunk_id(offset)
        pieces, whole = [], []
        for chunk in range(first, self.header.plain_chunk_id(end - 1) + 1):
            begin, stop = self.header.plain_chunk_range(chunk)
            lo, hi = max(begin, offset), min(stop, end)
            covered = lo == begin and hi == stop and not self._cached(chunk)
            pieces.append((chunk, begin, lo, hi, covered))
            if covered:
                whole.append((chunk, view[begin - offset:stop - offset]))
        failed = self._decrypt_into(whole)
        for chunk, begin, lo, hi, covered in pieces:
            try:
                if chunk in failed:
                    raise failed[chunk]
                if not covered:
                    view[lo - offset:hi - offset] = self._chunk(chunk)[lo - begin:hi - begin]
            except TamperedChunkError:
                # A chunk after the first one of a read fails on the next
                # read, the one that starts in it: a read ahead of the
                # buffer must not fail a read of the bytes before it.
                if chunk == first:
                    raise
                return lo - offset
        return len(view)

    def _cached(self, chunk):
        with self._cache_lock:
            return chunk in self._cache

    def _chunk(self, chunk):
        with self._cache_lock:
            plain = self._cache.get(chunk)
            if plain is not None:
                self._cache.move_to_end(chunk)
                self.stats._add(hits=1)
                return plain
        begin, stop = self.header.plain_chunk_range(chunk)
        plain = bytearray(stop - begin)
        for error in self._decrypt_into([(chunk, plain)]).values():
            raise error
        plain = memoryview(plain).toreadonly()
        with self._cache_lock:
            self._cache[chunk] = plain
            while len(self._cache) > self._cache_chunks:
                self._cache.popitem(last=False)
        return plain

    def _decrypt_one(self, job):
        chunk, out = job
        try:
            got = _core._decrypt_chunk(self.header, self._fd, chunk, out)
        except TamperedChunkError as e:
            return e
        self.stats._add(chunks=1, nbytes=got)
        return None

    def _decrypt_into(self, jobs):
        """Decrypts (chunk, out) jobs, several at once; returns the
        TamperedChunkError of each chunk that failed its tag."""
        if len(jobs) > 1 and self._workers > 1:
            if self._pool is None:
                self._pool = concurrent.futures.ThreadPoolExecutor(self._workers, "quorvantix-reader")
            results = self._pool.map(self._decrypt_one, jobs)
        else:
            results = map(self._decrypt_one, jobs)
        return {chunk: error for (chunk, _), error in zip(jobs, results) if error is not None}

    def close(self):
        if self._pool is not None:
            self._pool.shutdown()
        with self._cache_lock:
            self._cache.clear()
        super().close()


class EncryptedFile(io.BufferedReader):
    """What quorvantix.open returns: an io.BufferedReader over the decrypting
    raw reader, with its stats, header and format."""

    @property
    def stats(self):
        return self.raw.stats

    @property
    def header(self):
        return self.raw.header

    @property
    def format(self):
        return "chunked" if isinstance(self.raw, _ChunkedReader) else "ctr"

    @property
    def size(self):
        """The plaintext's size in bytes."""
        return self.raw.size

    def read_at(self, offset: int, size: int) -> bytes:
        """The plain bytes [offset, offset + size), short at the end of the
        file, without moving the position; for threads that share one file."""
        b = bytearray(max(0, min(size, self.raw.size - offset)))
        return bytes(b[:self.raw.read_at(offset, b)])


def open(path: "os.PathLike[str] | str", kms: _core.KmsClient, *, header_size: "int | None" = None,
         cache_chunks: int = 4, workers: "int | None" = None,
         buffer_size: int = io.DEFAULT_BUFFER_SIZE) -> EncryptedFile:
    """Opens an encrypted file of either format for reading its plaintext.

    Returns a read-only binary file (an io.BufferedReader over an
    io.RawIOBase) with read, readinto, seek, tell, readable and seekable, as
    Python's own files have: a read past the end returns short. For a
    chunked file a read verifies and decrypts only the chunks it touches
    (several at once by up to workers threads), keeping the last
    cache_chunks of them; a read that touches a tampered chunk raises
    TamperedChunkError and returns none of its bytes. For a plain CTR file
    exactly the bytes asked for are decrypted. .stats counts what was
    decrypted. The file may be shared between threads.

    header_size is needed only for a file written with a header region of
    another size than the default of its format.
    """
    name = os.fspath(path)
    fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC)
    try:
        header, base = parse_header(fd, name, kms, header_size)
        if isinstance(header, _core.CtrMacHeader):
            raw = _ChunkedReader(fd, name, header, cache_chunks, workers or min(8, default_workers()))
        else:
            raw = _CtrReader(fd, name, header, base)
    except BaseException:
        os.close(fd)
        raise
    return EncryptedFile(raw, buffer_size)
