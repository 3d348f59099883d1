/*
 * Seals and opens secrets with AES-256-GCM under 32-byte keys that are looked up by an id derived
 * from the key itself. NewEnvProvider checks the key lengths; the first call that needs a key or
 * an id then builds the lookup table once and wipes the strings it was built from. Wrap seals
 * under the primary key and encodes the bytes as unpadded base64, Unwrap finds the key by id and
 * reverses this, and Rekey chains the two. The table does not change after it is built, so threads
 * can share it without a further lock.
 */
#include "internal/crypto/env_provider.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/quote.h"
#include "internal/base/random.h"

namespace crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// An OpenSSL failure as an error: the step that failed and OpenSSL's reason, never any input bytes.
base::Error OpenSSLError(std::string_view step) {
  // An empty OpenSSL queue is possible, for example when the nonce length check fails; the message
  // then names the step alone. Clearing the queue keeps leftover entries from being reported by a
  // later failure on the same thread.
  std::string msg = "crypto: ";
  msg += step;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return base::Error(std::move(msg));
}

const base::Error& AuthenticationFailed() {
  static const base::Error e("crypto: authentication failed");
  return e;
}

// EVP lengths are int.
constexpr std::size_t kMaxPlaintext = 1u << 30;

// OPENSSL_cleanse is used because a plain memset before a free may be optimised away. The length
// of the string stays the same.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// Returns an empty string if hashing fails. The test on len guarantees that the 8 bytes read below
// were written.
std::string kekIDOf(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 of 32 bytes cannot fail short of a broken OpenSSL installation.
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) {
    ERR_clear_error();
    return std::string();
  }
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

// The cipher is set first so that its nonce length can be compared with kNonceSize, then the key,
// and the nonce last, once it has been drawn.
base::Result<std::string> seal(std::string_view key, std::string_view plaintext) {
  if (key.size() != kMasterKeySize) return base::Fail("crypto: seal: key must be 32 bytes");
  // The limit of 1073741824 bytes is below the largest 32-bit int, so the casts of the length to
  // int further down cannot overflow.
  if (plaintext.size() > kMaxPlaintext) return base::Fail("crypto: plaintext too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(OpenSSLError("cipher set-up"));
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(kNonceSize) ||
      EVP_EncryptInit_ex2(ctx.get(), nullptr, Bytes(key), nullptr, nullptr) != 1) {
    return base::Fail(OpenSSLError("cipher set-up"));
  }

  // One buffer holds all three parts. For a 5-byte plaintext it is 12 + 5 + 16 = 33 bytes, with
  // the ciphertext at offset 12 and the tag at offset 17.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  // GCM must not see the same nonce twice under one key, so each call draws a new one. Sealing the
  // same text again therefore gives different bytes.
  base::RandomBytes(out.data(), kNonceSize);
  if (EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, Bytes(out), nullptr) != 1) {
    return base::Fail(OpenSSLError("cipher set-up"));
  }
  int n = 0;
  // An empty plaintext skips the update and leaves n at 0; the result is then just nonce and tag.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), Bytes(out) + kNonceSize, &n, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    Wipe(out);
    return base::Fail(OpenSSLError("encrypt"));
  }
  int tail = 0;
  // The tag can be read only after the final step, so the order of these conditions matters.
  if (EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + kNonceSize + n, &tail) != 1 ||
      static_cast<std::size_t>(n + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, Bytes(out) + kNonceSize + plaintext.size()) != 1) {
    Wipe(out);
    return base::Fail(OpenSSLError("encrypt"));
  }
  return out;
}

base::Result<std::string> unseal(std::string_view key, std::string_view sealed) {
  if (key.size() != kMasterKeySize) return base::Fail("crypto: unseal: key must be 32 bytes");
  // The shortest valid input is 28 bytes, which opens to an empty plaintext. This test must come
  // before the subtractions below, which would wrap around on shorter input.
  if (sealed.size() < kNonceSize + kTagSize) return base::Fail(CorruptCiphertext());
  if (sealed.size() - kNonceSize - kTagSize > kMaxPlaintext) return base::Fail("crypto: ciphertext too large");
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // A copy, because the control call that sets the tag takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(OpenSSLError("cipher set-up"));
  if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(kNonceSize) ||
      EVP_DecryptInit_ex2(ctx.get(), nullptr, Bytes(key), Bytes(nonce), nullptr) != 1) {
    return base::Fail(OpenSSLError("cipher set-up"));
  }
  std::string out(body.size(), '\0');
  int n = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), Bytes(out), &n, Bytes(body), static_cast<int>(body.size())) != 1) {
    Wipe(out);
    return base::Fail(OpenSSLError("decrypt"));
  }
  // The expected tag must be in place before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    Wipe(out);
    return base::Fail(OpenSSLError("decrypt"));
  }
  int tail = 0;
  // Until this succeeds the bytes in out are unauthenticated, so on a mismatch they are wiped and
  // not returned.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + n, &tail) != 1) {
    Wipe(out);
    ERR_clear_error();
    return base::Fail(AuthenticationFailed());
  }
  return out;
}

envProvider::envProvider(std::string master_key, std::vector<std::string> previous_keys)
    : master_(std::move(master_key)), previous_(std::move(previous_keys)) {}

// If the table was never built the keys are still in master_ and previous_; afterwards they are in
// the table. Wiping both places covers either case.
envProvider::~envProvider() {
  Wipe(master_);
  for (auto& key : previous_) Wipe(key);
  for (auto& [id, key] : table_.keys) Wipe(key);
}

const envProvider::Table& envProvider::table() const {
  // Concurrent first callers wait here until one has finished. If the body throws, once_ stays
  // unset and a later call tries again, which works because master_ and previous_ are wiped last.
  std::call_once(once_, [this] {
    table_.primary = kekIDOf(master_);
    table_.keys.emplace(table_.primary, master_);
    for (const std::string& prev : previous_) {
      std::string id = kekIDOf(prev);
      if (id == table_.primary) continue;
      auto [it, inserted] = table_.keys.try_emplace(std::move(id), prev);
      // The id is already taken by an earlier previous key: the old bytes are wiped before the
      // later key overwrites them.
      if (!inserted) {
        Wipe(it->second);
        it->second = prev;
      }
    }
    Wipe(master_);
    master_.clear();
    for (auto& key : previous_) Wipe(key);
    previous_.clear();
  });
  return table_;
}

base::Result<WrapResult> envProvider::Wrap(const base::Context&, std::string_view plaintext) const {
  const Table& t = table();
  const auto it = t.keys.find(t.primary);
  if (it == t.keys.end()) return base::Fail("crypto: unknown kek id " + base::Quote(t.primary));
  auto sealed = seal(it->second, plaintext);
  if (!sealed) return base::Fail(sealed.error());
  return WrapResult{base::Base64EncodeUnpadded(*sealed), t.primary};
}

// The id is checked before the text is decoded, so an unknown id is reported even when the
// ciphertext is malformed too. Text that is not base64 gives the same error as sealed bytes that
// are too short.
base::Result<std::string> envProvider::Unwrap(const base::Context&, std::string_view ciphertext,
                                              std::string_view kek_id) const {
  const Table& t = table();
  const auto it = t.keys.find(kek_id);
  if (it == t.keys.end()) return base::Fail("crypto: unknown kek id " + base::Quote(kek_id));
  const auto sealed = base::Base64DecodeUnpadded(ciphertext);
  if (!sealed) return base::Fail(CorruptCiphertext());
  return unseal(it->second, *sealed);
}

base::Result<WrapResult> envProvider::Rekey(const base::Context& ctx, std::string_view ciphertext,
                                            std::string_view kek_id) const {
  auto plaintext = Unwrap(ctx, ciphertext, kek_id);
  if (!plaintext) return base::Fail(plaintext.error());
  auto wrapped = Wrap(ctx, *plaintext);
  // Wiped before the result is looked at, so this happens whether or not the wrap succeeded.
  Wipe(*plaintext);
  return wrapped;
}

base::Result<std::shared_ptr<const KeyProvider>> NewEnvProvider(std::string_view master_key,
                                                                const std::vector<std::string>& previous_keys) {
  // The lengths are checked here because the constructor cannot return an error. The messages give
  // the length found, not the key.
  if (master_key.size() != kMasterKeySize) {
    return base::Fail("crypto: master key must be 32 bytes, got " + std::to_string(master_key.size()));
  }
  for (const std::string& prev : previous_keys) {
    if (prev.size() != kMasterKeySize) {
      return base::Fail("crypto: previous master key must be 32 bytes, got " + std::to_string(prev.size()));
    }
  }
  return std::make_shared<const envProvider>(std::string(master_key), previous_keys);
}

}  // namespace crypto
