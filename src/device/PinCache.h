#pragma once
// The device layer's login memory: the process-wide PIN cache (record
// caches, type 2), shared with every process. The open makes it once per
// process; the PIN commands read and clear the login flag of a token's
// record in it. A missing cache only disables that memory.

#include "cache/Cache.h"

// Makes the cache when there is none yet, under g_csDevice; a failure is
// logged and leaves it missing (the next open tries again).
void CreatePinCache();
// The cache (g_pPinCache), or null when it could not be made.
ICache* GetPinCache();
