// AES-CTR on the GPU over whole buffers already in device-accessible memory,
// from keystream block 0 of the IV: byte for byte the stream of CtrEncrypter
// at offset 0 with the same mode, key and IV.
#ifndef QUORVANTIX_CTR_GPU_H_
#define QUORVANTIX_CTR_GPU_H_

#include <string>

#include "quorvantix/export.h"

// ctr_encrypt_gpu transforms |len| bytes from |in| to |out| on the default
// stream and returns once the work is complete.
//
// |key| is host memory: 32 bytes when |mode| is exactly "CTR-256", otherwise
// 16 bytes (AES-128). |iv| (16 bytes, any alignment), |in| and |out| (4-byte
// aligned) must be device-accessible. in == out is allowed.
//
// Returns false, touching nothing, when len is not a multiple of 16 or in and
// out overlap partially; returns false too when the device fails (allocation,
// upload, launch or execution), and out's content is then unspecified.
QVX_EXPORT bool ctr_encrypt_gpu(std::string mode, const unsigned char* key,
                                const unsigned char* iv, unsigned char* in,
                                unsigned long len, unsigned char* out);

// ctr_decrypt_gpu is the same operation: counter mode is its own inverse.
QVX_EXPORT bool ctr_decrypt_gpu(std::string mode, const unsigned char* key,
                                const unsigned char* iv, unsigned char* in,
                                unsigned long len, unsigned char* out);

// ossl_is_partially_overlapping is 1 when the two regions of |len| bytes at a
// and b share at least one byte without being the same region, else 0.
QVX_EXPORT int ossl_is_partially_overlapping(const void* a, const void* b,
                                             unsigned long len);

#endif  // QUORVANTIX_CTR_GPU_H_
