// Identifiers fixed by the control plane's data model.
#pragma once

#include "internal/base/uuid.h"

namespace model {

// The Platform tenant: owner of every row the S3 HA creation writes.
extern const base::Uuid PlatformTenantID;

}  // namespace model
