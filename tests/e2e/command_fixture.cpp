/*
 * Sets up a fresh database and a random master key for each fixture, runs the binary with an
 * environment built from them, and supplies the helpers that judge the result. The constructor
 * fixes the url and the key once; runs and SQL helpers then work on that same database, so rows
 * build up from one run to the next. Callers take the statement count before a run and hand it to
 * StatementsSince afterwards. The free functions check standard error, pick out its log line and
 * open wrapped tokens without using the binary's own code.
 */
#include "tests/e2e/command_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <regex>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr const char* kMemberTables[] = {"tenants", "apps", "volumes", "s3_pools", "tasks"};

// "(SELECT count(*) FROM tenants)<sep>(SELECT count(*) FROM apps)..." over the member tables.
std::string MemberCounts(const std::string& separator) {
  // Wrapping each count in its own parentheses lets the caller choose the separator: " + " makes
  // one sum, ", " makes an argument list.
  std::string out;
  for (const char* table : kMemberTables) {
    if (!out.empty()) out += separator;
    out += std::string("(SELECT count(*) FROM ") + table + ")";
  }
  return out;
}

// Restores the padding that wrapped values leave off, since EVP_DecodeBlock takes only whole
// groups of four: 102 characters get two '=' and become 104.
std::string Unbase64Unpadded(std::string text) {
  while (text.size() % 4 != 0) text.push_back('=');
  std::optional<std::string> out = Base64Decode(text);
  if (!out) throw std::runtime_error("bad base64");
  return *std::move(out);
}

}  // namespace

Env With(Env env, const Env& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

std::string Base64(const std::string& bytes) {
  // Three bytes, or a remainder, become four characters; the extra byte holds the NUL that
  // EVP_EncodeBlock appends. A 32-byte key needs 44 + 1, and the resize drops the last.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut here: "c2hvcnQ=" gives n
  // = 6 with one '=', leaving 5 bytes.
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

CommandFixture::CommandFixture(int ready_nodes) {
  url_ = PgServer::Shared().CreateDatabase("e2e");
  database_ = DatabaseOf(url_);
  master_key_.resize(32);
  RAND_bytes(reinterpret_cast<unsigned char*>(master_key_.data()), 32);
  master_key_b64_ = Base64(master_key_);
  for (int i = 0; i < ready_nodes; ++i) {
    char id[64];
    // For i = 0 the id is 00000001-0000-4000-8000-000000000001. Ids and vms_count rise together,
    // so the insertion order is also the order by load.
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-%012d", i + 1, i + 1);
    AddNode(id, "ready", "1 second", i);
  }
}

void CommandFixture::AddNode(const std::string& id, const std::string& status, const std::string& seen_ago,
                             int vms) {
  testing_support::Exec(url_,
                        "INSERT INTO nodes(id,status,last_seen_at,vms_count) VALUES($1,$2,now()-$3::interval,$4)",
                        {id, status, seen_ago, std::to_string(vms)});
  nodes_.push_back(id);
}

Env CommandFixture::Env() const {
  return {{"DATABASE_URL", url_}, {"VANTREL_MASTER_KEY", master_key_b64_}};
}

CommandResult CommandFixture::Run(const testing_support::Env& env) const {
  return RunCommand({S3HA_BINARY}, env, std::chrono::seconds(90));
}

int CommandFixture::WrittenRows() const { return std::stoi(Value("SELECT " + MemberCounts(" + "))); }

std::string CommandFixture::RowCounts() const { return Value("SELECT concat_ws(',', " + MemberCounts(", ") + ")"); }

void ExpectNoSecrets(const CommandFixture& f, const CommandResult& r, const std::vector<std::string>& secrets) {
  EXPECT_EQ(r.err.find(f.master_key_base64()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(f.master_key()), std::string::npos) << r.err;
  for (const std::string& secret : secrets) {
    // An empty string is found at position 0 of any text, so checking it would always fail.
    if (!secret.empty()) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }
  // A search, not a full match, so a longer run such as a 64-digit secret is caught as well.
  EXPECT_FALSE(std::regex_search(r.err, std::regex("[0-9a-f]{48}"))) << r.err;
}

std::vector<std::string> StatementsSince(const CommandFixture& f, std::size_t from) {
  std::vector<std::string> all = PgServer::Shared().Statements(f.database());
  std::vector<std::string> out;
  for (std::size_t i = from; i < all.size(); ++i) {
    std::string s = all[i];
    // Drops one tab per line feed; a second tab would belong to the statement and stays.
    for (std::size_t p = 0; (p = s.find("\n\t", p)) != std::string::npos; ++p) s.erase(p + 1, 1);
    out.push_back(s);
  }
  return out;
}

std::string LogLine(const std::string& err) {
  // The whole text must match and the rest may hold no line feed, so a second line or a missing
  // final line feed yields an empty string.
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ((INFO|ERROR) [^\n]*)\n$)");
  std::smatch m;
  return std::regex_match(err, m, line) ? m[1].str() : std::string();
}

std::string OpenLocalWrapped(const std::string& wrapped, const std::string& key) {
  // Searching from 6 skips the colon that ends "vtrv1:" at index 5. With a 16-digit key id the
  // next colon is at 22.
  const auto second_colon = wrapped.find(':', 6);
  if (wrapped.rfind("vtrv1:", 0) != 0 || second_colon == std::string::npos) throw std::runtime_error("not wrapped");
  const std::string sealed = Unbase64Unpadded(wrapped.substr(second_colon + 1));
  // 12 bytes of nonce and 16 of tag surround the ciphertext, so 76 sealed bytes carry 48 of text.
  if (sealed.size() < 28) throw std::runtime_error("sealed value too short");
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const int ct_len = static_cast<int>(sealed.size() - 28);
  std::string plain(static_cast<std::size_t>(ct_len), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // GCM's default nonce length is 12, so none is set. The tag has to be in place before the final
  // call, which is the step that verifies it.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), in) &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, in + 12, ct_len) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 12 + ct_len)) &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len);
  EVP_CIPHER_CTX_free(c);
  if (!ok) throw std::runtime_error("authentication failed");
  return plain;
}

}  // namespace testing_support
