// The key and IV every benchmark encrypts with; their values do not matter.
#ifndef QUORVANTIX_BENCH_BENCH_KEYS_H_
#define QUORVANTIX_BENCH_BENCH_KEYS_H_

namespace quorvantix::bench {

inline constexpr unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                           12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                           23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
inline constexpr unsigned char kIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                          0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

}  // namespace quorvantix::bench

#endif  // QUORVANTIX_BENCH_BENCH_KEYS_H_
