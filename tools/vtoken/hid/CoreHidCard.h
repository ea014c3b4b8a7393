#pragma once
// The card core behind the server's faces (HID, vpcd).

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/QvErrors.h"
#include "vtoken/core/Card.h"
#include "vtoken/hid/HidCard.h"

namespace vtoken {

class CCoreHidCard final : public IHidCard {
 public:
  // A card with the default image, formatted as the library formats a token
  // (its seed keys and default PINs, vtoken/inproc/LibrarySeedKeys.h), or
  // blank (erased, no MF). Default cards served side by side are told apart
  // by the last byte of their serial number.
  static std::unique_ptr<CCoreHidCard> CreateDefault(uint8_t bySerialTail, bool bFormatted = true);
  // A card with the image saved in the file: QVR_FILE_NOT_FOUND or
  // QVR_DATA_ERROR when it cannot be read.
  static QVRESULT CreateFromFile(const std::string& path, std::unique_ptr<CCoreHidCard>& pCard);

  void Transmit(std::span<const uint8_t> command, uint32_t dwClient,
                std::vector<uint8_t>& reply) override;
  void Reset() override;
  bool SaveImage(const std::string& path) override;

  CCard& Card() { return m_card; }

 private:
  explicit CCoreHidCard(const SImageOptions& options);

  CCard m_card;
};

}  // namespace vtoken
