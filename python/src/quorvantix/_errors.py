"""The exceptions of the quorvantix package.

Every failure of the library reaches Python as :class:`Error` or one of its
subclasses, with the library's own message.
"""

__all__ = ["Error", "HeaderError", "TamperedChunkError", "KmsError", "KmsRefusedError", "KmsUnreachableError"]


class Error(Exception):
    """Base class of every failure that the library reports."""


class HeaderError(Error):
    """A file's header region cannot be read: not a quorvantix file, a damaged
    or truncated header, a header size that does not fit the file, or a key
    of the wrong size. (A KMS that does not unwrap the key raises KmsError.)

    ``reason`` names the cause (``"bad_magic"``, ``"header_size"``,
    ``"cipher_size"``, ``"chunk_size"``, ``"kms"``, ``"key_size"``, ``"iv"``
    ...), or is None when the library gave none.
    """

    def __init__(self, message, reason=None):
        super().__init__(message)
        self.reason = reason


class TamperedChunkError(Error):
    """A chunk of a chunked file failed its tag: the file was modified or
    damaged there (or the chunk was moved). ``chunk`` is its id and
    ``begin``/``end`` its range of file bytes. None of its plaintext was
    returned."""

    def __init__(self, message, chunk=None, begin=None, end=None):
        super().__init__(message)
        self.chunk, self.begin, self.end = chunk, begin, end


class KmsError(Error):
    """A call to the key-management service failed.

    ``kind`` is the library's name of the cause ("refused", "unreachable",
    "tls", "timeout", "transport", "too-large", "bad-answer");
    ``curl_code`` the transfer's libcurl result (0 when an answer came),
    ``http_status`` the HTTP status (0 when none), ``service_code`` and
    ``service_message`` the service's error (empty when none) and ``body``
    the start of the answer, printable ASCII.
    """

    def __init__(self, message, kind="", curl_code=0, http_status=0, service_code="", service_message="", body=""):
        super().__init__(message)
        self.kind, self.curl_code, self.http_status = kind, curl_code, http_status
        self.service_code, self.service_message, self.body = service_code, service_message, body


class KmsRefusedError(KmsError):
    """The KMS answered and refused: a bad signature, unknown credentials, an
    unknown key or a blob it did not wrap."""


class KmsUnreachableError(KmsError):
    """No answer from the KMS: no connection, a TLS failure (an untrusted
    certificate included), a time-out or a broken transfer."""
