"""The header region of our files as found on disk, and the choice of format.

Both formats begin with "V3llumS3alF0rmat", a JSON document and a NUL. The
document's mode tells them apart ("CTR-GMAC-..." is the chunked format), so
it is read first, without the KMS; then the library's header class parses
the region and has the KMS unwrap the key.
"""

import contextlib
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
    with kms_answers_checked():
        if chunked:
            return _core.CtrMacHeader(region, header_size, size, kms), 0
        return _core.CtrHeader(region, kms), header_size


def new_header(make, *args):
    """A header made by make(*args) for writing, which has the KMS wrap its
    key. Raises HeaderError, or the KmsError of a KMS that did not."""
    with kms_answers_checked():
        return make(*args)


@contextlib.contextmanager
def kms_answers_checked():
    """Around a header constructor: a header's KMS failure arrives as its
    KmsError already. The JSON library's errors that the header classes let
    through can only come from the KMS's answer, since read_header_document
    has checked every member of the file's document (and a str is always
    valid text): they become a KmsError of kind "bad-answer"."""
    try:
        yield
    except (HeaderError, KmsError):
        raise
    except Error as e:
        raise KmsError(str(e), kind="bad-answer") from e
