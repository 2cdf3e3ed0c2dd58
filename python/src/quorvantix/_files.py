"""encrypt_file and decrypt_file: whole files, by parallel workers, with
output that appears complete or not at all."""

import contextlib
import os
import tempfile

from . import _core
from ._format import CHUNKED_HEADER_SIZE, CTR_HEADER_SIZE, DEFAULT_CHUNK_SIZE, new_header, parse_header


def default_workers():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


@contextlib.contextmanager
def _atomic_output(src_fd, dst, overwrite, mode):
    """Yields the descriptor of a temporary file beside dst; on success it is
    fsynced, given mode (less the umask) and renamed to dst, and the folder
    is fsynced; on any failure it is removed and dst is left as it was."""
    dst = os.fspath(dst)
    if os.path.exists(dst):
        if os.path.samestat(os.stat(dst), os.fstat(src_fd)):
            raise ValueError("the output %s is the input" % dst)
        if not overwrite:
            raise FileExistsError("%s exists (pass overwrite=True to replace it)" % dst)
    folder = os.path.dirname(os.path.abspath(dst))
    fd, temp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(dst) + ".qvx-")
    try:
        yield fd
        os.fsync(fd)
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, mode & ~umask)
        os.close(fd)
        fd = -1
        os.replace(temp, dst)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        os.unlink(temp)
        raise
    dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


@contextlib.contextmanager
def _input(src):
    fd = os.open(os.fspath(src), os.O_RDONLY | os.O_CLOEXEC)
    try:
        yield fd
    finally:
        os.close(fd)


def _write_region(fd, header, size):
    os.pwrite(fd, header.to_bytes().ljust(size, b"\0"), 0)
    os.ftruncate(fd, size)


def encrypt_file(src: "os.PathLike[str] | str", dst: "os.PathLike[str] | str", kms: _core.KmsClient,
                 format: str = "chunked", workers: "int | None" = None, *, chunk_size: int = DEFAULT_CHUNK_SIZE,
                 header_size: "int | None" = None, bits: int = 256, extra: str = "", overwrite: bool = False) -> None:
    """Encrypts the file src into dst with a fresh data key that kms wraps.

    format "chunked" (the default: chunks of chunk_size bytes, each with a
    GMAC tag, a header region of 4,096 bytes) or "ctr" (plain AES-CTR after
    a header region of 262,144 bytes); bits 256 or 128; extra is stored in
    the header, unauthenticated. An empty file is stored as "ctr", since a
    chunked file holds at least one byte. workers threads (default: one per
    core) each encrypt their own run of the file. dst is written to a
    temporary file beside it, fsynced and renamed into place; on any failure
    nothing is left and an existing dst is untouched. An existing dst needs
    overwrite=True. The files are those of `qvx encrypt`.
    """
    if format not in ("chunked", "ctr"):
        raise ValueError("format must be 'chunked' or 'ctr', not %r" % (format,))
    if bits not in (128, 256):
        raise ValueError("bits must be 128 or 256, not %r" % (bits,))
    workers = workers or default_workers()
    with _input(src) as in_fd:
        size = os.fstat(in_fd).st_size
        with _atomic_output(in_fd, dst, overwrite, 0o644) as out_fd:
            if format == "chunked" and size > 0:
                region = header_size or CHUNKED_HEADER_SIZE
                header = new_header(_core.CtrMacHeader, "CTR-GMAC-%d" % bits, region, chunk_size, size, kms,
                                    extra)
                _write_region(out_fd, header, region)
                _core._encrypt_chunks(header, in_fd, out_fd, workers)
            else:
                region = header_size or CTR_HEADER_SIZE
                header = new_header(_core.CtrHeader, "CTR-%d" % bits, region, kms, extra)
                _write_region(out_fd, header, region)
                _core._ctr_copy(header, in_fd, 0, out_fd, region, size, workers)


def decrypt_file(src: "os.PathLike[str] | str", dst: "os.PathLike[str] | str", kms: _core.KmsClient,
                 workers: "int | None" = None, *, header_size: "int | None" = None, overwrite: bool = False) -> None:
    """Decrypts the file src, of either format (told apart by its header),
    into dst, with qvx's guarantees: every chunk of a chunked file is
    verified before its plaintext is written, and dst appears complete
    (fsynced, then renamed into place) or not at all. header_size is needed
    only for a file written with a header region of another size. Raises
    TamperedChunkError for a chunk that fails its tag, HeaderError for a
    file that is not ours or whose header is damaged, KmsError subclasses
    when the KMS does not unwrap the key.
    """
    workers = workers or default_workers()
    with _input(src) as in_fd:
        header, base = parse_header(in_fd, os.fspath(src), kms, header_size)
        with _atomic_output(in_fd, dst, overwrite, 0o600) as out_fd:
            if isinstance(header, _core.CtrMacHeader):
                os.ftruncate(out_fd, header.plain_total_size)
                _core._decrypt_chunks(header, in_fd, out_fd, workers)
            else:
                size = os.fstat(in_fd).st_size - base
                os.ftruncate(out_fd, size)
                _core._ctr_copy(header, in_fd, base, out_fd, 0, size, workers)
