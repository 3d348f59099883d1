#include "internal/model/model.h"

namespace model {

// Parsed once at process start from its canonical text.
const base::Uuid PlatformTenantID = *base::Uuid::Parse("00000000-0000-0000-0000-000000000001");

}  // namespace model
