// The host backend compiles the kernel unit as ordinary C++: the same kernels,
// run on host threads by the launch of host_launch.h.
#include "aes_gpu/aes_gpu.cu"
