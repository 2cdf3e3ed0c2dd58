// Whole files through the library, by parallel workers on file descriptors:
// the part of encrypt_file, decrypt_file and the reader that runs without
// the GIL. The Python side owns the files (temporary output, fsync, rename).
#ifndef QUORVANTIX_PYTHON_FILE_CRYPT_H_
#define QUORVANTIX_PYTHON_FILE_CRYPT_H_

#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"

namespace quorvantix_python {

// The chunks of |header|'s file, split between up to |workers| threads.
// Encryption reads plain bytes from |in| at their plain offsets and writes
// chunks to |out| at their cipher offsets; decryption the other way, and
// throws TamperedChunk for the first chunk whose tag fails (a worker that
// meets one stops; the others finish or stop at theirs).
void encrypt_chunks(const CtrMacHeader& header, int in, int out, unsigned workers);
void decrypt_chunks(const CtrMacHeader& header, int in, int out, unsigned workers);

// ctr_copy transforms |size| bytes from |in| at |in_base| + p to |out| at
// |out_base| + p, p from 0, one CTR stream per worker at its own offset.
void ctr_copy(const CtrHeader& header, int in, unsigned long in_base, int out, unsigned long out_base,
              unsigned long size, unsigned workers);

// decrypt_chunk verifies and decrypts chunk |id| of |header|'s file |fd|
// into |out|, which holds its plain length; returns that length.
unsigned long decrypt_chunk(const CtrMacHeader& header, int fd, unsigned long id, unsigned char* out);

// ctr_read decrypts the |size| bytes of the payload at plain offset |at|
// (the payload starts at file byte |base|) into |out|, returning how many
// the file held.
unsigned long ctr_read(const CtrHeader& header, int fd, unsigned long base, unsigned long at, unsigned char* out,
                       unsigned long size);

}  // namespace quorvantix_python

#endif  // QUORVANTIX_PYTHON_FILE_CRYPT_H_
