#include "tools/qvx/version.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>

#include "quorvantix/base64.h"
#include "quorvantix/cpu_engine.h"

namespace qvx {
namespace {

// The file the dynamic loader took the library from, with links resolved:
// its name ends in the library's full version.
std::string loaded_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&base64_encode), &info) == 0 || info.dli_fname == nullptr) return "";
  char resolved[PATH_MAX];
  return ::realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
}

}  // namespace

std::string version_text() {
  std::string text = "qvx " QUORVANTIX_VERSION "\n";
  const std::string library = loaded_library();
  const auto so = library.rfind(".so.");
  text += "libquorvantix_gpu " + (so == std::string::npos ? std::string("?") : library.substr(so + 4)) +
          (library.empty() ? "" : " (" + library + ")") + "\n";
  text += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
  text += std::string("libcurl ") + curl_version_info(CURLVERSION_NOW)->version + "\n";
  text += "CPU engine " + quorvantix::cpu_engine_tier() + "\n";
  return text;
}

}  // namespace qvx
