#pragma once
// The device layer's login memory: the process-wide PIN cache, shared with
// every process through the record caches. The open makes it once per
// process; the PIN commands read and clear the login flag of a token's
// record in it. A missing cache only disables that memory.
//
// Until the record caches are part of the library there is no cache:
// CreatePinCache makes nothing and GetPinCache answers null, which the PIN
// commands treat as "no login memory".

class ICache;

// The name of the PIN cache's shared memory and its cache type.
inline constexpr const char kPinCacheName[] = "FEXU82U09Y33-DY4QXFW73285VT_SCKGP_QEZ";
inline constexpr unsigned kPinCacheType = 2;

// Makes the cache on the first call; later calls do nothing. Takes g_csDevice.
void CreatePinCache();
// The cache, or null when it could not be made (or not yet).
ICache* GetPinCache();
