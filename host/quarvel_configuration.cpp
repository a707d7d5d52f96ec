#include "host/quarvel_configuration.h"

#include <atomic>

namespace QuarvelCore {
namespace {

// The host's start type, one value per process as the host library keeps it.
std::atomic<StartTypes> g_startType{StartTypes::Desktop};

}  // namespace

StartTypes QuarvelConfiguration::StartType() { return g_startType.load(); }
void QuarvelConfiguration::SetStartType(StartTypes type) { g_startType.store(type); }

}  // namespace QuarvelCore
