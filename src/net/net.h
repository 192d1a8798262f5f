// Network access shared by the subsystems that talk to servers: the one HTTP
// client (libcurl) and the URL rules of host settings. Knows no subsystem.
#pragma once
#include "net/http_client.h"
#include "net/url.h"
