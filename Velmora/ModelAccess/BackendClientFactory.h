#pragma once

#include "VelmoraServiceKit/ModelsAPI.h"
#include "VelmoraServiceKit/TitlesAPI.h"

#include <memory>

namespace velmora::modelaccess {

// Builds the clients of the server API on BackendEnvironment::baseURL(), each with new sessions;
// callers keep a client while its request runs.
namespace BackendClientFactory {

inline constexpr double kModelsCacheTTL = 43200; // 12 hours

// Entity-tag revalidation and stale answers on failure.
std::unique_ptr<servicekit::ModelsAPI> makeModelsAPI();
// No cache, no revalidation.
std::unique_ptr<servicekit::TitlesAPI> makeTitlesAPI();

} // namespace BackendClientFactory
} // namespace velmora::modelaccess
