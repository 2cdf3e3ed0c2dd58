// Everything of libquorvantix_gpu except the two classes named AES (the GPU
// engine's in aes_gpu.h, the CPU block cipher's in aes_block.h), which share a
// name and so are included one at a time, where they are used.
#ifndef QUORVANTIX_QUORVANTIX_H_
#define QUORVANTIX_QUORVANTIX_H_

#include "quorvantix/base64.h"
#include "quorvantix/chunk_geometry.h"
#include "quorvantix/ctr.h"
#include "quorvantix/ctr_gpu.h"
#include "quorvantix/cpu_engine.h"
#include "quorvantix/ctr_mac.h"
#include "quorvantix/header_document.h"
#include "quorvantix/header_error.h"
#include "quorvantix/kms_client.h"

#endif  // QUORVANTIX_QUORVANTIX_H_
