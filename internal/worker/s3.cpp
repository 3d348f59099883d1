#include "internal/worker/s3.h"

#include <openssl/crypto.h>

#include "internal/base/hex.h"
#include "internal/base/random.h"

namespace worker {

namespace {
std::string randomHex(std::size_t n) {
  std::string bytes = base::RandomBytes(n);
  std::string text = base::HexLower(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}
}  // namespace

std::string randToken32() { return randomHex(24); }

std::string randRPCSecret() { return randomHex(32); }

}  // namespace worker
