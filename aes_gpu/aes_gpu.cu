// The GPU AES class: key schedule, device tables and the six kernel
// instantiations (ECB and CTR for 10, 12 and 14 rounds).
#include <cstring>
#include <stdexcept>
#include <string>

#include "aes_gpu/aes_kernel.h"
#include "aes_gpu/aes_launch.h"
#include "aes_gpu/device_buffer.h"
#include "aes_gpu/aes_tables.inc"

std::uint32_t Te0[256] = {QVX_AES_TE0_VALUES};
std::uint32_t Te1[256] = {QVX_AES_TE1_VALUES};
std::uint32_t Te2[256] = {QVX_AES_TE2_VALUES};
std::uint32_t Te3[256] = {QVX_AES_TE3_VALUES};
std::uint32_t Te4[256] = {QVX_AES_TE4_VALUES};
std::uint32_t Td0[256] = {QVX_AES_TD0_VALUES};
std::uint32_t Td1[256] = {QVX_AES_TD1_VALUES};
std::uint32_t Td2[256] = {QVX_AES_TD2_VALUES};
std::uint32_t Td3[256] = {QVX_AES_TD3_VALUES};
std::uint32_t Td4[256] = {QVX_AES_TD4_VALUES};

namespace quorvantix::gpu {

namespace {

constexpr std::size_t kScheduleBytes = 60 * sizeof(std::uint32_t);

// The FIPS-197 round constants, in the most significant byte.
const std::uint32_t rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

std::uint32_t byte_swap(std::uint32_t w) {
  return w >> 24 | (w >> 8 & 0xFF00) | (w << 8 & 0xFF0000) | w << 24;
}

// key_bits maps a key size in bytes or bits to bits, or 0 if it is neither.
unsigned key_bits(unsigned key_size) {
  switch (key_size) {
    case 16: case 24: case 32: return key_size * 8;
    case 128: case 192: case 256: return key_size;
    default: return 0;
  }
}

std::uint32_t grid_for(std::uint64_t n) {
  return static_cast<std::uint32_t>((n + kThreadsPerBlock - 1) / kThreadsPerBlock);
}

// launch queues the instantiation of AES_encrypt for |rounds| over n blocks.
template <class Load, class Store>
Status launch(int rounds, Load load, Store store, const std::uint32_t* round_keys,
                     std::uint64_t n, cudaStream_t stream) {
  if (n == 0) return Status::success();  // an empty grid is not a launch
  const std::uint32_t grid = grid_for(n);
  switch (rounds) {
    case 10: launch_kernel(AES_encrypt<10, Load, Store>, grid, stream, load, store, round_keys, n); break;
    case 12: launch_kernel(AES_encrypt<12, Load, Store>, grid, stream, load, store, round_keys, n); break;
    case 14: launch_kernel(AES_encrypt<14, Load, Store>, grid, stream, load, store, round_keys, n); break;
    default: return device_failure("the key schedule has no valid round count");
  }
  return last_launch_status();
}

}  // namespace

// The callables of the two modes are lambdas that capture their pointers by
// value. nvcc's extended lambdas must sit in named functions with declared
// return types, hence these two.
namespace detail {

Status launch_ecb_once(const AES& aes, const void* in, void* out, std::uint64_t n,
                              cudaStream_t stream) {
  auto load = [in] QVX_DEVICE_LAMBDA(std::uint64_t i, std::uint32_t* s) {
    for (int j = 0; j < 4; ++j) s[j] = load_word(in, 4 * i + j);
  };
  auto store = [out] QVX_DEVICE_LAMBDA(const std::uint32_t* s, std::uint64_t i) {
    for (int j = 0; j < 4; ++j) store_word(out, 4 * i + j, s[j]);
  };
  return launch(aes.rounds, load, store, aes.device_round_keys, n, stream);
}

Status launch_ctr_once(const AES& aes, const void* iv, const void* in, void* out,
                              std::uint64_t n, cudaStream_t stream) {
  auto load = [iv] QVX_DEVICE_LAMBDA(std::uint64_t i, std::uint32_t* s) {
    counter_block_words(static_cast<const unsigned char*>(iv), i, s);
  };
  // Each input word is read just before the same output word is written, so
  // in == out is safe.
  auto store = [out, in] QVX_DEVICE_LAMBDA(const std::uint32_t* s, std::uint64_t i) {
    for (int j = 0; j < 4; ++j) store_word(out, 4 * i + j, load_word(in, 4 * i + j) ^ s[j]);
  };
  return launch(aes.rounds, load, store, aes.device_round_keys, n, stream);
}

}  // namespace detail

AES::AES(const void* key, unsigned int key_size) { makeKey(key, key_size); }

AES::~AES() {
  if (device_round_keys != nullptr) release(device_round_keys);
}

void AES::makeKey(const void* key, unsigned int key_size) {
  const unsigned bits = key_bits(key_size);
  if (bits == 0) {
    throw std::invalid_argument("Invalid AES key size: " + std::to_string(key_size));
  }
  ExpandKey(static_cast<const unsigned char*>(key), bits);
  if (device_round_keys == nullptr) {
    void* buffer = nullptr;
    const Status allocated = device_alloc(&buffer, kScheduleBytes);
    if (!allocated.ok()) throw std::runtime_error("AES: device allocation failed: " + allocated.text());
    device_round_keys = static_cast<std::uint32_t*>(buffer);
  }
  const Status uploaded = upload(device_round_keys, round_keys, kScheduleBytes);
  if (!uploaded.ok()) {
    // Leave no half-keyed object behind: a constructor that throws never
    // runs the destructor that would release the buffer.
    release(device_round_keys);
    device_round_keys = nullptr;
    throw std::runtime_error("AES: key upload failed: " + uploaded.text());
  }
}

void AES::ExpandKeyBigEndian(const unsigned char* key, unsigned int bits) {
  const int nk = static_cast<int>(bits / 32);
  rounds = nk + 6;
  std::uint32_t* w = round_keys;
  for (int i = 0; i < nk; ++i) {
    w[i] = std::uint32_t{key[4 * i]} << 24 | key[4 * i + 1] << 16 | key[4 * i + 2] << 8 | key[4 * i + 3];
  }
  auto byte = [](std::uint32_t t, int k) { return (t >> (8 * k)) & 0xFF; };
  for (int i = nk; i < 4 * (rounds + 1); ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // RotWord, then SubWord, through the masks of Te4.
      t = (Te4[byte(t, 2)] & 0xFF000000) ^ (Te4[byte(t, 1)] & 0x00FF0000) ^
          (Te4[byte(t, 0)] & 0x0000FF00) ^ (Te4[byte(t, 3)] & 0x000000FF) ^ rcon[i / nk - 1];
    } else if (nk == 8 && i % 8 == 4) {
      t = (Te4[byte(t, 3)] & 0xFF000000) ^ (Te4[byte(t, 2)] & 0x00FF0000) ^
          (Te4[byte(t, 1)] & 0x0000FF00) ^ (Te4[byte(t, 0)] & 0x000000FF);
    }
    w[i] = w[i - nk] ^ t;
  }
}

void AES::ExpandKey(const unsigned char* key, unsigned int bits) {
  ExpandKeyBigEndian(key, bits);
  for (int j = 0; j < 4; ++j) {
    round_keys[j] = byte_swap(round_keys[j]);
    round_keys[4 * rounds + j] = byte_swap(round_keys[4 * rounds + j]);
  }
}

void AES::encrypt_ecb(const void* in, void* out, unsigned long n, cudaStream_t stream) const {
  launch_ecb(*this, in, out, n, stream);
}

void AES::encrypt(const void* in, void* out, cudaStream_t stream) const {
  encrypt_ecb(in, out, 1, stream);
}

void AES::encrypt_ctr(const void* iv, void* in, void* out, unsigned long n,
                      cudaStream_t stream) const {
  launch_ctr(*this, iv, in, out, n, stream);
}

Status release_schedule(AES& aes) {
  if (aes.device_round_keys == nullptr) return Status::success();
  const Status released = release(aes.device_round_keys);
  aes.device_round_keys = nullptr;
  aes.rounds = 0;
  return released;
}

Status launch_ecb(const AES& aes, const void* in, void* out, std::uint64_t n,
                         cudaStream_t stream) {
  const std::uint64_t limit = max_blocks_per_launch();
  for (std::uint64_t done = 0; done < n; done += limit) {
    const std::uint64_t blocks = n - done < limit ? n - done : limit;
    const Status status =
        detail::launch_ecb_once(aes, static_cast<const unsigned char*>(in) + 16 * done,
                                static_cast<unsigned char*>(out) + 16 * done, blocks, stream);
    if (!status.ok()) return status;
  }
  return Status::success();
}

Status launch_ctr(const AES& aes, const void* iv, void* in, void* out, std::uint64_t n,
                         cudaStream_t stream) {
  const std::uint64_t limit = max_blocks_per_launch();
  if (n <= limit) return detail::launch_ctr_once(aes, iv, in, out, n, stream);

  // Beyond one launch: each launch gets the counter block of its first block,
  // advanced on the host from the caller's IV and uploaded to its own buffer.
  unsigned char first_iv[kAesBlockSize];
  Status status = download(first_iv, iv, kAesBlockSize);
  if (!status.ok()) return status;
  for (std::uint64_t done = 0; done < n && status.ok(); done += limit) {
    const std::uint64_t blocks = n - done < limit ? n - done : limit;
    unsigned char counter[kAesBlockSize];
    add_to_counter_block(first_iv, done, counter);
    DeviceBuffer device_counter;
    status = device_counter.allocate(kAesBlockSize);
    if (!status.ok()) break;
    status = upload(device_counter.get(), counter, kAesBlockSize);
    if (status.ok()) {
      status = detail::launch_ctr_once(aes, device_counter.get(),
                                       static_cast<unsigned char*>(in) + 16 * done,
                                       static_cast<unsigned char*>(out) + 16 * done, blocks, stream);
    }
    // The release waits for the launch that reads the counter.
    const Status released = device_counter.release();
    if (status.ok()) status = released;
  }
  return status;
}

}  // namespace quorvantix::gpu
