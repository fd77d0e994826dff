// ferrow: hullbay's light RPC over unix sockets. Include this for the whole
// library: connections, client, server, handshakers, metadata and errors.
#pragma once

#include "ferrow/channel.h"
#include "ferrow/client.h"
#include "ferrow/conn.h"
#include "ferrow/errors.h"
#include "ferrow/handshake.h"
#include "ferrow/metadata.h"
#include "ferrow/server.h"
#include "ferrow/services.h"
