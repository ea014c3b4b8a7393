#include "vtoken/hid/CoreHidCard.h"

#include "vtoken/inproc/LibrarySeedKeys.h"

namespace vtoken {
namespace {

// The HID frame carries no time mode; the card's trace records this instead.
constexpr uint32_t TIME_MODE_UNKNOWN = 0;

}  // namespace

CCoreHidCard::CCoreHidCard(const SImageOptions& options) : m_card(options) {
  // A served card runs for as long as its server; nobody reads its trace.
  m_card.SetTraceEnabled(false);
}

std::unique_ptr<CCoreHidCard> CCoreHidCard::CreateDefault(uint8_t bySerialTail, bool bFormatted) {
  SImageOptions options = LibraryImageOptions();
  options.serial.back() = bySerialTail;
  options.bFormatted = bFormatted;
  return std::unique_ptr<CCoreHidCard>(new CCoreHidCard(options));
}

QVRESULT CCoreHidCard::CreateFromFile(const std::string& path,
                                      std::unique_ptr<CCoreHidCard>& pCard) {
  std::unique_ptr<CCoreHidCard> p(new CCoreHidCard(SImageOptions{}));
  if (const QVRESULT rv = p->m_card.LoadImage(path); rv != 0) return rv;
  pCard = std::move(p);
  return 0;
}

void CCoreHidCard::Transmit(std::span<const uint8_t> command, uint32_t dwClient,
                            std::vector<uint8_t>& reply) {
  m_card.Transmit(command, reply, dwClient, TIME_MODE_UNKNOWN);
}

void CCoreHidCard::Reset() { m_card.Reset(); }

bool CCoreHidCard::SaveImage(const std::string& path) { return m_card.SaveImage(path) == 0; }

}  // namespace vtoken
