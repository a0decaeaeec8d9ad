#pragma once
// The SSH area owns every SSH session of the system: the one connection pool, its watchers, the
// session channels, remote commands and whole-file I/O, and the environment probe. Nothing
// outside this folder touches libssh, and every value in remote shell text goes through
// quote.h.
#include "ssh/env_probe.h"
#include "ssh/file_io.h"
#include "ssh/markers.h"
#include "ssh/pool.h"
#include "ssh/quote.h"
