// LAN sync: the public face of the wire format (keys, greeting, sealed frames, messages and
// their records), of the transport's client and server ends, and the managed states.
// wire/ is bytes in, bytes out; net/ owns the sockets.
#pragma once
#include "lan_sync/net/connection.h"
#include "lan_sync/net/server.h"
#include "lan_sync/wire/crypto.h"
#include "lan_sync/wire/frame.h"
#include "lan_sync/invitation_table.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/wire/known_records.h"
#include "lan_sync/wire/messages.h"
#include "lan_sync/wire/offer.h"
#include "lan_sync/wire/records.h"
#include "lan_sync/wire/strict_json.h"
