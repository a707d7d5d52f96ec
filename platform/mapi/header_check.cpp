// Compiles every public header of the MAPI substitute on its own.
#include "platform/mapi/mapi.h"
#include "platform/mapi/fault_injection.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/profile_registry.h"
#include "platform/mapi/ref_counted.h"
#include "platform/mapi/restriction.h"
#include "platform/mapi/store_provider.h"
#include "platform/mapi/table.h"
