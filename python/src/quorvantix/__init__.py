"""quorvantix: AES-CTR file encryption with KMS-wrapped data keys.

Low level, one to one with libquorvantix_gpu: KmsClient, CtrEncrypter,
CtrDecrypter, CtrHeader, CtrMacHeader, CtrMacEncrypter, CtrMacDecrypter.

High level: encrypt_file and decrypt_file (whole files, atomically, by
parallel workers) and open (a random-access reader that decrypts only the
chunks a read touches).
"""

from ._core import (
    CTR_128,
    CTR_256,
    CTR_GMAC_128,
    CtrDecrypter,
    CtrEncrypter,
    CtrHeader,
    CtrMacDecrypter,
    CtrMacEncrypter,
    CtrMacHeader,
    KmsClient,
    read_header_document,
)
from ._files import decrypt_file, encrypt_file
from ._reader import EncryptedFile, ReaderStats, open  # noqa: A001 (the package's own open)
from ._errors import Error, HeaderError, KmsError, KmsRefusedError, KmsUnreachableError, TamperedChunkError

__all__ = [
    "CTR_128", "CTR_256", "CTR_GMAC_128",
    "KmsClient", "CtrEncrypter", "CtrDecrypter", "CtrHeader", "CtrMacHeader", "CtrMacEncrypter", "CtrMacDecrypter",
    "read_header_document",
    "encrypt_file", "decrypt_file", "open", "EncryptedFile", "ReaderStats",
    "Error", "HeaderError", "TamperedChunkError", "KmsError", "KmsRefusedError", "KmsUnreachableError",
]
