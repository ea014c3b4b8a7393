#pragma once
// IContainer: a key container of a token's application. The token keeps the
// containers made or opened through it and releases them when they are
// closed; the container's key and parameter operations sit beside this.

#include <cstdint>

class IContainer {
 public:
  // Drops the container; the new count of its holders.
  virtual uint32_t Release() = 0;

 protected:
  // Containers go away through Release.
  virtual ~IContainer() = default;
};
