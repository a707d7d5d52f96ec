// Everything a MAPI client of this system includes: types, constants, interfaces, MAPI32
// functions and the owners of MAPI resources.
#pragma once

#include "platform/mapi/admin_interfaces.h"
#include "platform/mapi/buffer.h"
#include "platform/mapi/com_ptr.h"
#include "platform/mapi/imapiprop.h"
#include "platform/mapi/imapisession.h"
#include "platform/mapi/imapitable.h"
#include "platform/mapi/iunknown.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_flags.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/mapix.h"
#include "platform/mapi/store_interfaces.h"
#include "platform/mapi/tag_array.h"
