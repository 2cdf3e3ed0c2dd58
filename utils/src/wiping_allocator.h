// WipingAllocator overwrites memory with zeros before it gives it back, for
// buffers that hold key material: every buffer that a WipedString or a
// WipedJson outgrows or frees is wiped, not only the last one.
#ifndef QUORVANTIX_UTILS_SRC_WIPING_ALLOCATOR_H_
#define QUORVANTIX_UTILS_SRC_WIPING_ALLOCATOR_H_

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvantix {

// |Base| does the allocating; tests put a recording allocator there.
template <class T, class Base = std::allocator<T>>
class WipingAllocator : public Base {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };

  WipingAllocator() = default;
  template <class U, class B>
  WipingAllocator(const WipingAllocator<U, B>& other) noexcept : Base(static_cast<const B&>(other)) {}

  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    Base::deallocate(p, n);
  }

  template <class U, class B>
  bool operator==(const WipingAllocator<U, B>& other) const noexcept {
    return static_cast<const Base&>(*this) == static_cast<const B&>(other);
  }
  template <class U, class B>
  bool operator!=(const WipingAllocator<U, B>& other) const noexcept {
    return !(*this == other);
  }
};

// A string whose buffers are wiped when it outgrows or frees them. (A short
// string lives inside the object itself, on the stack or in a wiped JSON
// node.)
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

template <class T>
using Wiping = WipingAllocator<T>;

// JsonWith is the JSON document type whose every node and string (member
// names, values, the parser's token buffer, dump's output) is allocated by
// |Allocator|. Its exceptions are the JSON library's usual types.
template <template <class> class Allocator>
using JsonWith = nlohmann::basic_json<std::map, std::vector,
                                      std::basic_string<char, std::char_traits<char>, Allocator<char>>,
                                      bool, std::int64_t, std::uint64_t, double, Allocator>;
using WipedJson = JsonWith<Wiping>;

}  // namespace quorvantix

#endif  // QUORVANTIX_UTILS_SRC_WIPING_ALLOCATOR_H_
