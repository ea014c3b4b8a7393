#pragma once
// A cache handle that releases itself.

#include <memory>

#include "cache/Cache.h"

namespace qvtest {

struct CacheRelease {
  void operator()(ICache* pCache) const {
    if (pCache != nullptr) pCache->Release();
  }
};
using CachePtr = std::unique_ptr<ICache, CacheRelease>;

}  // namespace qvtest
