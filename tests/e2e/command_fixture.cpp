#include "tests/e2e/command_fixture.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <regex>
#include <stdexcept>

namespace testing_support {

namespace {

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Unbase64Unpadded(std::string text) {
  while (text.size() % 4 != 0) text.push_back('=');
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

CommandFixture::CommandFixture(int ready_nodes) {
  url_ = PgServer::Shared().CreateDatabase("e2e");
  database_ = DatabaseOf(url_);
  master_key_.resize(32);
  RAND_bytes(reinterpret_cast<unsigned char*>(master_key_.data()), 32);
  master_key_b64_ = Base64(master_key_);
  for (int i = 0; i < ready_nodes; ++i) {
    char id[64];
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

std::map<std::string, std::string> CommandFixture::Env() const {
  return {{"DATABASE_URL", url_}, {"VANTREL_MASTER_KEY", master_key_b64_}};
}

CommandResult CommandFixture::Run(const std::map<std::string, std::string>& env) const {
  return RunCommand({S3HA_BINARY}, env, std::chrono::seconds(90));
}

int CommandFixture::WrittenRows() const {
  return std::stoi(Value(
      "SELECT (SELECT count(*) FROM tenants) + (SELECT count(*) FROM apps) + (SELECT count(*) FROM volumes)"
      " + (SELECT count(*) FROM s3_pools) + (SELECT count(*) FROM tasks)"));
}

std::string LogLine(const std::string& err) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ((INFO|ERROR) [^\n]*)\n$)");
  std::smatch m;
  return std::regex_match(err, m, line) ? m[1].str() : std::string();
}

std::string OpenLocalWrapped(const std::string& wrapped, const std::string& key) {
  const auto second_colon = wrapped.find(':', 6);
  if (wrapped.rfind("vtrv1:", 0) != 0 || second_colon == std::string::npos) throw std::runtime_error("not wrapped");
  const std::string sealed = Unbase64Unpadded(wrapped.substr(second_colon + 1));
  if (sealed.size() < 28) throw std::runtime_error("sealed value too short");
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const int ct_len = static_cast<int>(sealed.size() - 28);
  std::string plain(static_cast<std::size_t>(ct_len), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), in) &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, in + 12, ct_len) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 12 + ct_len)) &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len);
  EVP_CIPHER_CTX_free(c);
  if (!ok) throw std::runtime_error("authentication failed");
  return plain;
}

}  // namespace testing_support
