#include "vtoken/hid/HidToken.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vtoken {

namespace {

// Commands are counted by up to this many header bytes (CLA INS P1 P2 P3).
// The five header bytes and the first two data bytes, which name the file or
// key of many commands.
constexpr size_t kHeaderBytes = 7;
constexpr unsigned kLengthShift = 8 * kHeaderBytes;
constexpr uint64_t kHeaderMask = (uint64_t{1} << kLengthShift) - 1;

// The prefix's length in the top byte, its bytes below, left-aligned.
uint64_t HeaderKey(std::span<const uint8_t> bytes) {
  const size_t n = std::min(bytes.size(), kHeaderBytes);
  uint64_t ullKey = uint64_t{n} << kLengthShift;
  for (size_t i = 0; i < n; ++i) ullKey |= uint64_t{bytes[i]} << (8 * (kHeaderBytes - 1 - i));
  return ullKey;
}

constexpr uint8_t FRAME_COMMAND = 0x43;  // 'C'
constexpr uint8_t FRAME_REPLY = 0x52;    // 'R'
constexpr size_t FRAME_HEADER = 3;       // marker and two length bytes
constexpr auto BUSY_SEND_LIMIT = std::chrono::seconds(5);
// What the token answers when the card's reply cannot go out in one report.
const std::vector<uint8_t> REPLY_NOT_SENDABLE = {0x6F, 0x00};

}  // namespace

CHidToken::CHidToken(std::unique_ptr<IHidCard> pCard, SHidIdentity identity,
                     std::vector<SHidReport> reports)
    : m_pCard(std::move(pCard)),
      m_identity(std::move(identity)),
      m_reports(std::move(reports)),
      m_descriptor(MakeHidReportDescriptor(m_reports)) {
  for (const SHidReport& r : m_reports) m_wLargestSize = std::max(m_wLargestSize, r.wSize);
  m_pCard->Reset();
  m_processor = std::thread([this] { ProcessorMain(); });
}

CHidToken::~CHidToken() { Vanish(); }

const SHidReport* CHidToken::FindReport(uint8_t byId) const {
  for (const SHidReport& r : m_reports) {
    if (r.byId == byId) return &r;
  }
  return nullptr;
}

int CHidToken::SetFeature(std::span<const uint8_t> report, uint32_t dwClient) {
  std::unique_lock lock(m_mutex);
  if (m_bVanished) return -ENODEV;
  if (report.empty()) return -EINVAL;
  const SHidReport* pReport = FindReport(report[0]);
  if (pReport == nullptr || report.size() > size_t{pReport->wSize} + 1) return -EPIPE;
  const std::span<const uint8_t> frame = report.subspan(1);
  if (frame.size() < FRAME_HEADER || frame[0] != FRAME_COMMAND) return -EPIPE;
  const size_t apduLen = (size_t{frame[1]} << 8) | frame[2];
  if (apduLen > frame.size() - FRAME_HEADER) return -EPIPE;

  const int rc = QueueCommand(lock, frame.subspan(FRAME_HEADER, apduLen), dwClient);
  return rc != 0 ? rc : static_cast<int>(report.size());
}

int CHidToken::QueueCommand(std::unique_lock<std::mutex>& lock, std::span<const uint8_t> command,
                            uint32_t dwClient) {
  const bool bIdle = m_cvIdle.wait_for(lock, BUSY_SEND_LIMIT, [this] {
    return m_bVanished || (m_state != EState::Queued && m_state != EState::Running && !m_bCollecting);
  });
  if (m_bVanished) return -ENODEV;
  if (!bIdle) return -ETIMEDOUT;

  m_command.assign(command.begin(), command.end());
  m_dwClient = dwClient;
  m_replyFrame.clear();
  m_reply.clear();
  m_readyAt = Clock::now() + std::chrono::milliseconds(m_dwLatencyMs);
  m_dwBusyLeft = m_dwBusyPolls;
  m_state = EState::Queued;
  m_cvWork.notify_one();
  return 0;
}

int CHidToken::Exchange(std::span<const uint8_t> command, uint32_t dwClient, std::vector<uint8_t>& reply) {
  std::unique_lock lock(m_mutex);
  if (m_bVanished) return -ENODEV;
  if (command.empty()) return -EINVAL;
  if (const int rc = QueueCommand(lock, command, dwClient); rc != 0) return rc;
  // No command is queued after this one until its reply is taken.
  m_bCollecting = true;
  m_cvIdle.wait(lock, [this] { return m_bVanished || m_state == EState::Done; });
  m_bCollecting = false;
  m_cvIdle.notify_all();
  if (m_bVanished) return -ENODEV;
  reply = m_reply;
  const Clock::time_point readyAt = m_readyAt;
  lock.unlock();
  std::this_thread::sleep_until(readyAt);
  return 0;
}

int CHidToken::GetFeature(std::span<uint8_t> report) {
  std::lock_guard lock(m_mutex);
  if (m_bVanished) return -ENODEV;
  if (report.empty()) return -EINVAL;
  const SHidReport* pReport = FindReport(report[0]);
  if (pReport == nullptr) return -EPIPE;
  const size_t n = std::min(report.size(), size_t{pReport->wSize} + 1);
  std::fill(report.begin() + 1, report.begin() + n, uint8_t{0});

  bool bReady = m_state == EState::Done;
  if (m_dwBusyLeft > 0) {
    --m_dwBusyLeft;
    bReady = false;
  }
  if (bReady && Clock::now() >= m_readyAt) {
    const size_t copy = std::min(n - 1, m_replyFrame.size());
    std::copy_n(m_replyFrame.begin(), copy, report.begin() + 1);
  }
  return static_cast<int>(n);
}

std::vector<uint8_t> CHidToken::MakeReplyFrame(const std::vector<uint8_t>& reply) const {
  const bool bSendable = reply.size() >= 2 && reply.size() + FRAME_HEADER <= m_wLargestSize;
  const std::vector<uint8_t>& body = bSendable ? reply : REPLY_NOT_SENDABLE;
  std::vector<uint8_t> frame;
  frame.reserve(FRAME_HEADER + body.size());
  frame.push_back(FRAME_REPLY);
  frame.push_back(static_cast<uint8_t>(body.size() >> 8));
  frame.push_back(static_cast<uint8_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

void CHidToken::ProcessorMain() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_cvWork.wait(lock, [this] { return m_bVanished || m_state == EState::Queued; });
    if (m_bVanished) return;
    m_state = EState::Running;
    const std::vector<uint8_t> command = std::move(m_command);
    const uint32_t dwClient = m_dwClient;
    const bool bFail = m_dwFailIn > 0 && --m_dwFailIn == 0;
    const uint16_t wFailSW = m_wFailSW;
    if (!bFail && command.size() >= 2) ++m_commandCounts[HeaderKey(command)];
    lock.unlock();

    std::vector<uint8_t> reply;
    if (bFail) {
      reply = {static_cast<uint8_t>(wFailSW >> 8), static_cast<uint8_t>(wFailSW)};
    } else {
      m_pCard->Transmit(command, dwClient, reply);
    }
    std::vector<uint8_t> frame = MakeReplyFrame(reply);

    lock.lock();
    m_replyFrame = std::move(frame);
    m_reply = std::move(reply);
    m_state = EState::Done;
    m_cvIdle.notify_all();
  }
}

void CHidToken::SetLatency(uint32_t dwMs) {
  std::lock_guard lock(m_mutex);
  m_dwLatencyMs = dwMs;
}

void CHidToken::SetBusyPolls(uint32_t dwPolls) {
  std::lock_guard lock(m_mutex);
  m_dwBusyPolls = dwPolls;
}

uint32_t CHidToken::CommandCount(uint8_t byCla, uint8_t byIns) const {
  const uint8_t abPrefix[2] = {byCla, byIns};
  return CommandCount(abPrefix);
}

uint32_t CHidToken::CommandCount(std::span<const uint8_t> prefix) const {
  if (prefix.size() < 2 || prefix.size() > kHeaderBytes) return 0;
  const uint64_t ullPrefix = HeaderKey(prefix) & kHeaderMask;
  const uint64_t ullMask = kHeaderMask << (8 * (kHeaderBytes - prefix.size())) & kHeaderMask;
  std::lock_guard lock(m_mutex);
  uint32_t dwCount = 0;
  for (const auto& [ullKey, dwSeen] : m_commandCounts) {
    if ((ullKey >> kLengthShift) >= prefix.size() && (ullKey & ullMask) == ullPrefix) dwCount += dwSeen;
  }
  return dwCount;
}

void CHidToken::FailCommand(uint32_t dwNth, uint16_t wSW) {
  std::lock_guard lock(m_mutex);
  m_dwFailIn = dwNth;
  m_wFailSW = wSW;
}

uint32_t CHidToken::PendingFailure() const {
  std::lock_guard lock(m_mutex);
  return m_dwFailIn;
}

bool CHidToken::SaveImage(const std::string& path) { return m_pCard->SaveImage(path); }

void CHidToken::Vanish() {
  {
    std::lock_guard lock(m_mutex);
    m_bVanished = true;
    m_cvWork.notify_all();
    m_cvIdle.notify_all();
  }
  std::lock_guard join(m_joinMutex);
  if (m_processor.joinable()) m_processor.join();
}

bool CHidToken::IsBusy() const {
  std::lock_guard lock(m_mutex);
  return m_state == EState::Queued || m_state == EState::Running;
}

bool CHidToken::IsVanished() const {
  std::lock_guard lock(m_mutex);
  return m_bVanished;
}

}  // namespace vtoken
