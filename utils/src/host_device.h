// Markers that let one source serve nvcc's device compilation and the host
// compiler: under nvcc they expand to CUDA's qualifiers, elsewhere to plain
// C++ (the host backend runs the same kernels on CPU threads).
#ifndef QUORVANTIX_UTILS_SRC_HOST_DEVICE_H_
#define QUORVANTIX_UTILS_SRC_HOST_DEVICE_H_

#if defined(__CUDACC__)
#define QVX_HOST_DEVICE __host__ __device__ __forceinline__
#define QVX_DEVICE __device__ __forceinline__
#define QVX_DEVICE_LAMBDA __device__
#define QVX_GLOBAL __global__
#define QVX_DEVICE_DATA __device__
#else
#define QVX_HOST_DEVICE inline
#define QVX_DEVICE inline
#define QVX_DEVICE_LAMBDA
#define QVX_GLOBAL
#define QVX_DEVICE_DATA
#endif

#endif  // QUORVANTIX_UTILS_SRC_HOST_DEVICE_H_
