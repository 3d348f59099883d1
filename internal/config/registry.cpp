// RegistryRef: image references pulled through the private registry.

#include "internal/config/config.h"

namespace config {

std::string Config::RegistryRef(std::string_view ref) const {
  if (!RegistryEnabled || ref.starts_with("oci:") || ref.starts_with(RegistryHost)) return std::string(ref);
  // The first path element is taken as the source registry's host, whatever it looks like.
  if (const std::size_t slash = ref.find('/'); slash != std::string_view::npos) ref.remove_prefix(slash + 1);
  std::string out = RegistryHost;
  out += "/library/";
  out += ref;
  return out;
}

}  // namespace config
