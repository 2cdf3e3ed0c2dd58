// UniquePtr<T> is the one owner of every C handle the project holds: an
// OpenSSL object, a curl handle, a FILE. Deleter<T> is specialised once per
// handle type, next to the code that knows how to free it, so that a handle is
// released the same way wherever it is held.
#ifndef QUORVANTIX_DETAIL_UNIQUE_PTR_H_
#define QUORVANTIX_DETAIL_UNIQUE_PTR_H_

#include <memory>

namespace quorvantix {

template <class T>
struct Deleter;

template <class T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

}  // namespace quorvantix

#endif  // QUORVANTIX_DETAIL_UNIQUE_PTR_H_
