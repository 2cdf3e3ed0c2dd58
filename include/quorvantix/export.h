// Symbol visibility for libquorvantix_gpu.
//
// The library is built with hidden visibility by default; QVX_EXPORT marks the
// classes, functions and data that make up its public interface.
#ifndef QUORVANTIX_EXPORT_H_
#define QUORVANTIX_EXPORT_H_

#if defined(QUORVANTIX_BUILDING_LIBRARY)
#define QVX_EXPORT __attribute__((visibility("default")))
#else
#define QVX_EXPORT
#endif

#endif  // QUORVANTIX_EXPORT_H_
