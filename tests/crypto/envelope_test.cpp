/*
 * Checks how secrets are sealed under locally held 32-byte keys, stored as text of the form
 * vtrv1:id:base64, and opened again. Expected values come from OpenSSL calls made here directly,
 * so an error in the tested code cannot confirm itself. The tests move from choosing a provider by
 * mode, through the exact layout of a wrapped value, to key rotation, damaged input and concurrent
 * use. Envelopes are mostly built through MustEnv, and Key makes a distinct key from one letter.
 */
#include "internal/crypto/envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/env_provider.h"

namespace crypto {
namespace {

std::string Key(char fill) { return std::string(32, fill); }

const base::Context kCtx = base::Context::Background();

// Decoding and opening done with OpenSSL directly, independent of the code under test.
std::optional<std::string> DecodeUnpaddedBase64(std::string text) {
  // The stored form carries no padding, so an equals sign already means the text is not in the
  // expected encoding.
  if (text.find('=') != std::string::npos) return std::nullopt;
  // Works out the padding that was left off: 38 characters leave a remainder of 2 and need 2
  // signs, 43 leave 3 and need 1.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  // A remainder of 1 would need 3 signs, which no base64 text can have.
  if (pad == 3) return std::nullopt;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes. For 38 characters padded to 40 it
  // returns 30, and taking off 2 gives the real 28.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Opens nonce, ciphertext and tag laid end to end: 12 bytes, n bytes, 16 bytes. Input under 28
// bytes cannot hold nonce and tag and gives nullopt, as does a failed tag check. The key must hold
// 32 bytes, since OpenSSL reads that many without being told the length.
std::optional<std::string> OpenWithOpenSSL(const std::string& key, const std::string& sealed) {
  if (sealed.size() < 28) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const int n = static_cast<int>(sealed.size() - 28);
  std::string out(static_cast<std::size_t>(n), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  int tail = 0;
  // Copied because the control call below takes a pointer to mutable data.
  std::string tag = sealed.substr(sealed.size() - 16);
  // The chain stops at the first failing step. The tag has to be set before the final call, which
  // is where GCM compares it; bytes written by the update step are unauthenticated until then.
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) ==
          1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, bytes + 12, n) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
  // Freed before the result is looked at, so both ways out release the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Recomputes the key id independently: the first 8 digest bytes as 16 lower-case hex digits.
std::string Sha256PrefixHex(const std::string& key) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminating NUL that snprintf writes.
  char buf[3];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

// Unpacks two layers: the result, which holds an error for a bad key, and the optional inside it,
// which is empty when no envelope is configured. EXPECT is used because the ASSERT macros cannot
// return from a function that yields a value.
Envelope MustEnv(const std::string& master, const std::string& previous = "") {
  auto env = NewEnvEnvelope(master, previous);
  EXPECT_TRUE(env) << env.error().message();
  EXPECT_TRUE(env && env->has_value());
  return **env;
}

// One row of the mode table. The error text is compared for kError rows, and kms_key is the
// expected primary id for kGcp rows. The name becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct ModeCase {
  std::string name;
  std::string mode;
  std::string master;
  std::string previous;
  std::string kms_key;
  enum { kNone, kEnv, kGcp, kError } expect;
  std::string error;
};

class ModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, SelectsTheProviderOrFails) {
  const ModeCase& c = GetParam();
  // The rows build an envelope and at most read its primary id. Nothing is wrapped, so the
  // endpoint need not answer.
  auto env = NewEnvelopeFromMode(c.mode, c.master, c.previous, "http://127.0.0.1:1/v1", "token", c.kms_key);
  switch (c.expect) {
    case ModeCase::kNone:
      ASSERT_TRUE(env) << env.error().message();
      EXPECT_FALSE(env->has_value());
      break;
    case ModeCase::kEnv:
      ASSERT_TRUE(env) << env.error().message();
      ASSERT_TRUE(env->has_value());
      EXPECT_EQ((*env)->PrimaryKEK(), Sha256PrefixHex(c.master));
      break;
    case ModeCase::kGcp:
      ASSERT_TRUE(env) << env.error().message();
      ASSERT_TRUE(env->has_value());
      EXPECT_EQ((*env)->PrimaryKEK(), c.kms_key);
      break;
    case ModeCase::kError:
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().message(), c.error);
      break;
  }
}

// The empty mode behaves like "env", and without a master key both give no envelope, even when the
// previous key has a bad length. In "gcp" mode the lengths of the local keys are not checked.
// Modes match exactly, with no trimming or case folding, and the error quotes the mode with quotes
// and backslashes escaped.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(
        ModeCase{"EmptyNoMaster", "", "", "short previous", "", ModeCase::kNone, ""},
        ModeCase{"EnvNoMaster", "env", "", "short previous", "", ModeCase::kNone, ""},
        ModeCase{"EmptyWithMaster", "", Key('a'), "", "", ModeCase::kEnv, ""},
        ModeCase{"EnvWithMasterAndPrevious", "env", Key('a'), Key('b'), "", ModeCase::kEnv, ""},
        ModeCase{"EnvShortMaster", "env", std::string(16, 'a'), "", "", ModeCase::kError,
                 "crypto: master key must be 32 bytes, got 16"},
        ModeCase{"EnvLongMaster", "", std::string(33, 'a'), "", "", ModeCase::kError,
                 "crypto: master key must be 32 bytes, got 33"},
        ModeCase{"EnvShortPrevious", "env", Key('a'), std::string(31, 'b'), "", ModeCase::kError,
                 "crypto: previous master key must be 32 bytes, got 31"},
        ModeCase{"GcpIgnoresMasterKeys", "gcp", std::string(16, 'a'), std::string(3, 'b'), "projects/p/k",
                 ModeCase::kGcp, ""},
        ModeCase{"GcpWithoutKey", "gcp", Key('a'), "", "", ModeCase::kError, "crypto: kms key name required"},
        ModeCase{"UpperCaseEnv", "ENV", Key('a'), "", "", ModeCase::kError, "crypto: unknown kms mode \"ENV\""},
        ModeCase{"CapitalisedGcp", "Gcp", "", "", "k", ModeCase::kError, "crypto: unknown kms mode \"Gcp\""},
        ModeCase{"LeadingBlank", " env", Key('a'), "", "", ModeCase::kError, "crypto: unknown kms mode \" env\""},
        ModeCase{"TrailingBlank", "gcp ", "", "", "k", ModeCase::kError, "crypto: unknown kms mode \"gcp \""},
        ModeCase{"Other", "aws", "", "", "", ModeCase::kError, "crypto: unknown kms mode \"aws\""},
        ModeCase{"Quoted", "a\"b\\", "", "", "", ModeCase::kError, "crypto: unknown kms mode \"a\\\"b\\\\\""}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

TEST(EnvEnvelopeTest, WrappedValueOpensWithPlainOpenSSL) {
  const std::string master = Key('m');
  const Envelope env = MustEnv(master);
  const std::string kek = Sha256PrefixHex(master);

  struct Case {
    std::string plaintext;
    std::size_t wrapped_length;
  };
  // Lengths follow from 23 characters of prefix, id and colon, plus unpadded base64 of the
  // plaintext and 28 bytes. For 48 bytes that is 76 sealed bytes, 102 characters, 125 in total.
  // The last row needs its explicit length because it contains a NUL.
  for (const Case& c : {Case{std::string(48, 'T'), 125}, Case{"", 61}, Case{std::string("a\0b\xff", 4), 61 + 5}}) {
    auto wrapped = env.WrapValue(kCtx, c.plaintext);
    ASSERT_TRUE(wrapped) << wrapped.error().message();
    EXPECT_EQ(wrapped->size(), c.wrapped_length);
    ASSERT_TRUE(wrapped->starts_with("vtrv1:" + kek + ":")) << *wrapped;
    const std::string ciphertext = wrapped->substr(6 + 16 + 1);
    const auto sealed = DecodeUnpaddedBase64(ciphertext);
    ASSERT_TRUE(sealed) << ciphertext;
    EXPECT_EQ(sealed->size(), c.plaintext.size() + 28);
    EXPECT_EQ(OpenWithOpenSSL(master, *sealed), c.plaintext);
    // The failure under another key shows that the helper really checks the tag, so the success
    // above means something.
    EXPECT_FALSE(OpenWithOpenSSL(Key('x'), *sealed).has_value());
    EXPECT_EQ(env.KEKOf(*wrapped), kek);
  }
}

TEST(EnvEnvelopeTest, EveryWrapDrawsAFreshNonce) {
  const Envelope env = MustEnv(Key('m'));
  const auto a = env.WrapValue(kCtx, "same secret");
  const auto b = env.WrapValue(kCtx, "same secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Twelve nonce bytes fill exactly 16 base64 characters, so this slice holds no bits of the
  // ciphertext.
  EXPECT_NE(a->substr(23, 16), b->substr(23, 16));  // the nonce's base64
  EXPECT_EQ(env.KEKOf(*a), env.KEKOf(*b));
}

TEST(EnvEnvelopeTest, KekIdIsTheStartOfTheKeysSha256) {
  // The last key looks like hex but is 32 raw characters; the id is the hash of those bytes,
  // undecoded.
  for (const std::string& key : {Key('\0'), Key('a'), std::string("0123456789abcdef0123456789ABCDEF")}) {
    EXPECT_EQ(kekIDOf(key), Sha256PrefixHex(key));
    EXPECT_EQ(MustEnv(key).PrimaryKEK(), Sha256PrefixHex(key));
  }
}

TEST(EnvelopeTest, RecognisesAndSplitsWrappedValues) {
  const Envelope env = MustEnv(Key('m'));
  struct Case {
    std::string value;
    bool wrapped;
    std::string kek;
  };
  // IsWrapped looks at the exact, case-sensitive prefix alone, while KEKOf and splitWrapped also
  // need a non-empty id and a non-empty ciphertext. The id ends at the first colon after the
  // prefix, so "vtrv1:kek:ct:with:colons" splits into "kek" and "ct:with:colons".
  for (const Case& c : {
           Case{"plain-secret", false, ""},
           Case{"", false, ""},
           Case{"vtrv1", false, ""},
           Case{"VTRV1:kek:ct", false, ""},
           Case{"vtrv1:", true, ""},
           Case{"vtrv1:no-colon", true, ""},
           Case{"vtrv1::ciphertext", true, ""},
           Case{"vtrv1:kek:", true, ""},
           Case{"vtrv1:kek:ct", true, "kek"},
           Case{"vtrv1:kek:ct:with:colons", true, "kek"},
           Case{"vtrv1:projects/p/cryptoKeys/k:CiQA==", true, "projects/p/cryptoKeys/k"},
       }) {
    EXPECT_EQ(env.IsWrapped(c.value), c.wrapped) << c.value;
    EXPECT_EQ(env.KEKOf(c.value), c.kek) << c.value;
    const auto parts = splitWrapped(c.value);
    // An empty expected id doubles as the mark for rows that must fail to split.
    if (c.kek.empty()) {
      ASSERT_FALSE(parts) << c.value;
      EXPECT_TRUE(parts.error().Is(CorruptCiphertext()));
      EXPECT_EQ(parts.error().message(), "crypto: corrupt ciphertext");
    } else {
      ASSERT_TRUE(parts) << c.value;
      EXPECT_EQ(parts->kek_id, c.kek);
      EXPECT_EQ(c.value, "vtrv1:" + parts->kek_id + ":" + parts->ciphertext);
    }
  }
}

TEST(EnvProviderTest, PreviousKeysAreKeptByTheirIdsAndTheMasterKeyWins) {
  struct Case {
    std::string name;
    std::vector<std::string> previous;
    std::size_t keys;
  };
  // Keys are counted by distinct id, master included: p, q, p, m beside master m leaves m, p and
  // q, hence 3.
  for (const Case& c : {Case{"none", {}, 1}, Case{"same as master", {Key('m')}, 1}, Case{"one other", {Key('p')}, 2},
                        Case{"repeated", {Key('p'), Key('q'), Key('p'), Key('m')}, 3}}) {
    auto provider = NewEnvProvider(Key('m'), c.previous);
    ASSERT_TRUE(provider) << c.name << ": " << provider.error().message();
    // The factory hands out the provider interface, and key_count is reached through the concrete
    // type.
    const auto* env = dynamic_cast<const envProvider*>(provider->get());
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->key_count(), c.keys) << c.name;
    EXPECT_EQ(env->PrimaryKEKID(), kekIDOf(Key('m'))) << c.name;
  }
  // An empty previous key is not passed on at all.
  auto env = NewEnvEnvelope(Key('m'), "");
  ASSERT_TRUE(env && env->has_value());

  // One bad entry fails the whole construction, even after a valid one.
  auto bad = NewEnvProvider(Key('m'), {Key('p'), std::string(5, 'x')});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "crypto: previous master key must be 32 bytes, got 5");
}

TEST(EnvEnvelopeTest, UnwrapAndRekeyRoundTripAcrossKeyRotation) {
  // Three stages of a rotation: the old key alone, the new key with the old one still readable,
  // and the new key alone.
  const Envelope old_env = MustEnv(Key('o'));
  const Envelope rotated = MustEnv(Key('n'), Key('o'));
  const Envelope new_only = MustEnv(Key('n'));
  const std::string secret = std::string("admin\0token", 11);

  auto under_old = old_env.WrapValue(kCtx, secret);
  ASSERT_TRUE(under_old);
  auto opened = rotated.UnwrapValue(kCtx, *under_old);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, secret);

  // The id is looked up before decryption, so a dropped key is reported by its id and not as an
  // authentication failure.
  auto unknown = new_only.UnwrapValue(kCtx, *under_old);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "crypto: unknown kek id \"" + kekIDOf(Key('o')) + "\"");

  // Rekeying opens with the old key and seals under the new primary. Afterwards new_only can read
  // the value, which is what allows the old key to be retired.
  auto rekeyed = rotated.RekeyValue(kCtx, *under_old);
  ASSERT_TRUE(rekeyed) << rekeyed.error().message();
  EXPECT_EQ(rotated.KEKOf(*rekeyed), kekIDOf(Key('n')));
  auto reopened = new_only.UnwrapValue(kCtx, *rekeyed);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(*reopened, secret);

  auto under_new = new_only.WrapValue(kCtx, secret);
  ASSERT_TRUE(under_new);
  auto again = rotated.UnwrapValue(kCtx, *under_new);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, secret);
}

TEST(EnvEnvelopeTest, MalformedOrTamperedValuesDoNotOpen) {
  const Envelope env = MustEnv(Key('m'));
  const std::string kek = kekIDOf(Key('m'));
  auto wrapped = env.WrapValue(kCtx, "secret");
  ASSERT_TRUE(wrapped);
  std::string tampered = *wrapped;
  // Offset 30 lies in the nonce's base64, which spans 23 to 38. Swapping in another valid letter
  // keeps the text decodable, so the failure must come from the tag check.
  tampered[30] = tampered[30] == 'A' ? 'B' : 'A';
  // Under this key's id, but sealed with another key.
  auto foreign = MustEnv(Key('f')).WrapValue(kCtx, "secret");
  ASSERT_TRUE(foreign);
  // Cutting at 22 keeps the colon before the ciphertext, so only the id is replaced.
  const std::string relabelled = "vtrv1:" + kek + foreign->substr(6 + 16);

  struct Case {
    std::string value;
    bool corrupt;  // the sentinel; otherwise the message below
    std::string message;
  };
  // Values broken in form yield the corrupt sentinel, while well-formed ones fail later with their
  // own message. The 38 letters with "==" decode to 28 bytes, enough for nonce and tag, but are
  // refused for being padded.
  for (const Case& c : {
           Case{"not wrapped", true, ""},
           Case{"vtrv1:" + kek + ":", true, ""},
           Case{"vtrv1:" + kek + ":not*base64", true, ""},
           Case{"vtrv1:" + kek + ":QUJD", true, ""},  // 3 bytes: shorter than nonce and tag
           Case{"vtrv1:" + kek + ":" + std::string(38, 'A') + "==", true, ""},
           Case{tampered, false, "crypto: authentication failed"},
           Case{relabelled, false, "crypto: authentication failed"},
           Case{"vtrv1:ffffffffffffffff:" + wrapped->substr(23), false, "crypto: unknown kek id \"ffffffffffffffff\""},
       }) {
    auto opened = env.UnwrapValue(kCtx, c.value);
    ASSERT_FALSE(opened) << c.value;
    EXPECT_EQ(opened.error().Is(CorruptCiphertext()), c.corrupt) << c.value << ": " << opened.error().message();
    EXPECT_EQ(opened.error().message(), c.corrupt ? "crypto: corrupt ciphertext" : c.message) << c.value;
    // Rekeying has to open the value first, so it must report the same error.
    auto rekeyed = env.RekeyValue(kCtx, c.value);
    ASSERT_FALSE(rekeyed) << c.value;
    EXPECT_EQ(rekeyed.error().message(), opened.error().message());
  }
}

TEST(EnvEnvelopeTest, WrapsFromSeveralThreadsAtOnce) {
  const Envelope env = MustEnv(Key('m'));
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it. Each thread counts in
    // its own slot of a vector that is not resized, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string secret = "secret-" + std::to_string(t) + "-" + std::to_string(i);
        auto wrapped = env.WrapValue(kCtx, secret);
        // Both branches of the conditional need one type, so a wrap error is repackaged as a
        // result.
        auto opened = wrapped ? env.UnwrapValue(kCtx, *wrapped) : base::Result<std::string>(std::unexpected(wrapped.error()));
        if (!opened || *opened != secret) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  // Joining first makes the counts complete and visible to this thread.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace crypto
