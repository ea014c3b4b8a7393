#pragma once
// What the HID face needs of a card: command bytes in, reply bytes out, and a
// power cycle. The card core satisfies it through CCoreHidCard; tests may
// give a small card of their own.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vtoken {

class IHidCard {
 public:
  virtual ~IHidCard() = default;

  // Runs one command APDU. The reply is the response data followed by SW1
  // SW2. dwClient names the sender (the calling thread's id) for the card's
  // trace.
  virtual void Transmit(std::span<const uint8_t> command, uint32_t dwClient,
                        std::vector<uint8_t>& reply) = 0;

  // Power-on: the volatile state goes, the persistent state stays.
  virtual void Reset() = 0;

  // Writes the persistent state to an image file; false when the card
  // cannot (a card without an image format of its own).
  virtual bool SaveImage(const std::string& /*path*/) { return false; }
};

}  // namespace vtoken
