// Secrets made for an S3 HA cluster.
#pragma once

#include <string>

namespace worker {

// The cluster's admin token: 24 random bytes as 48 lower-case hexadecimal characters.
std::string randToken32();

// The cluster's RPC secret: 32 random bytes as 64 lower-case hexadecimal characters.
std::string randRPCSecret();

}  // namespace worker
