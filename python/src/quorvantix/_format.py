"""The header region of our files as found on disk, and the choice of format.

Both formats begin with "V3llumS3alF0rmat", a JSON document and a NUL. The
document's mode tells them apart ("CTR-GMAC-..." is the chunked format), so
it is read first, without the KMS; then the library's header class parses
the region and has the KMS unwrap the key.
"""

import os

from . import _core
from ._errors import Error, HeaderError, KmsError

CHUNKED_HEADER_SIZE = 4096  # the header region of a chunked file, unless told otherwise
CTR_HEADER_SIZE = 262144  # the header region of a plain CTR file; the payload follows it
DEFAULT_CHUNK_SIZE = 16 << 20


def is_chunked(document):
    return (document["mode"] or "").startswith("CTR-GMAC")


def parse_header(fd, path, kms, header_size=None):
    """(header, payload_base) of the file open at fd: a CtrMacHeader (base 0,
    its geometry places every byte) or a CtrHeader (the payload starts at
    base). Raises HeaderError, or the KmsError of a KMS that did not unwrap
    the key."""
    size = os.fstat(fd).st_size
    document = _core.read_header_document(os.pread(fd, CTR_HEADER_SIZE, 0))
    chunked = is_chunked(document)
    if header_size is None:
        header_size = CHUNKED_HEADER_SIZE if chunked else CTR_HEADER_SIZE
    if size < header_size:
        raise HeaderError("%s is shorter than its header region of %d bytes" % (path, header_size),
                          reason="header_size")
    region = os.pread(fd, header_size, 0)
    try:
        if chunked:
            return _core.CtrMacHeader(region, header_size, size, kms), 0
        return _core.CtrHeader(region, kms), header_size
    except HeaderError as e:
        if e.reason == "kms":
            raise_kms_cause(e, lambda: kms.decrypt(document["meta_data_key"]))
        raise
    except KmsError:
        raise
    except Error as e:
        # The JSON library's errors, which the header classes let through.
        raise HeaderError(str(e), reason="document") from e


def new_header(kms, make, *args):
    """A header made by make(*args) for writing, which has kms wrap its key."""
    try:
        return make(*args)
    except HeaderError as e:
        if e.reason == "kms":
            raise_kms_cause(e, lambda: kms.encrypt(bytes(32)))
        raise


def raise_kms_cause(error, call):
    """The header classes say only that the KMS did not wrap or unwrap the
    key. The same kind of request, made again through KmsClient, gives the
    KMS's own answer: its KmsRefusedError or KmsUnreachableError is raised in
    place of error (which stays as its cause)."""
    try:
        call()
    except KmsError as cause:
        raise cause from error
