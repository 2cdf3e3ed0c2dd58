"""The header region of our files as found on disk, and the choice of format.

Both formats begin with "V3llumS3alF0rmat", a JSON document and a NUL. The
document's mode tells them apart ("CTR-GMAC-..." is the chunked format), so
it is read here first, without the KMS; then the library's header class
parses the region and has the KMS unwrap the key.
"""

import json
import os

from . import _core
from ._errors import Error, HeaderError, KmsError

MAGIC = b"V3llumS3alF0rmat"
CHUNKED_HEADER_SIZE = 4096  # the header region of a chunked file, unless told otherwise
CTR_HEADER_SIZE = 262144  # the header region of a plain CTR file; the payload follows it
DEFAULT_CHUNK_SIZE = 16 << 20


def read_document(fd, path):
    """The header document of the file open at fd, read without the KMS.
    Raises HeaderError for a file that is not ours."""
    region = os.pread(fd, CTR_HEADER_SIZE, 0)
    if len(region) < len(MAGIC) + 1 or not region.startswith(MAGIC):
        raise HeaderError("%s is not a quorvantix file (no header magic)" % path, reason="bad_magic")
    end = region.find(b"\0", len(MAGIC))
    try:
        document = json.loads(region[len(MAGIC):end if end >= 0 else len(region)])
        mode = document["mode"]
    except (ValueError, KeyError, TypeError):
        raise HeaderError("%s has a damaged header" % path, reason="document") from None
    if not isinstance(mode, str):
        raise HeaderError("%s has a damaged header" % path, reason="document")
    return document


def is_chunked(mode):
    return mode.startswith("CTR-GMAC")


def parse_header(fd, path, kms, header_size=None):
    """(header, payload_base) of the file open at fd: a CtrMacHeader (base 0,
    its geometry places every byte) or a CtrHeader (the payload starts at
    base)."""
    size = os.fstat(fd).st_size
    document = read_document(fd, path)
    chunked = is_chunked(document["mode"])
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
    except (HeaderError, KmsError):
        raise
    except Error as e:
        blob = document.get("meta_data_key")
        if isinstance(blob, str):
            raise_kms_cause(e, lambda: kms.decrypt(blob))
        # Whatever else stops the parsing constructors is a fault of the header.
        raise HeaderError("%s: %s" % (path, e)) from None


def raise_kms_cause(error, call):
    """The header classes report a failed KMS call only as a failure of
    their own. When call, the same kind of request made directly, fails too,
    its KmsError (refused or unreachable) is raised in place of error."""
    try:
        call()
    except KmsError as cause:
        raise cause from error
