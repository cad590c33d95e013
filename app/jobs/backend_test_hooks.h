#pragma once
// For tests only: the process-wide maker of cloud clients behind
// choose_backend. Production code never includes this header.

#include <functional>

#include "engine/backend/cloud.h"

namespace orvek {

using CloudClientMaker = std::function<EngineResult<CloudClient>(CloudConfig)>;

// An empty maker puts make_cloud_client back.
void set_cloud_client_maker(CloudClientMaker maker);

}  // namespace orvek
