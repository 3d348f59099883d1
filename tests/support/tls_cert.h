// A throw-away self-signed TLS certificate for loopback servers: EC P-256 key, valid from an hour
// ago for one day, subject alternative names IP:127.0.0.1 and DNS:localhost. Failures throw
// std::runtime_error.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace testing_support {

struct SelfSignedCert {
  std::string cert_file;  // PEM certificate, also usable as the trusted root of a client
  std::string key_file;   // PEM private key
  std::string cert_pem;
};

SelfSignedCert MakeSelfSignedCert(const TempDir& dir, const std::string& name = "server");

}  // namespace testing_support
