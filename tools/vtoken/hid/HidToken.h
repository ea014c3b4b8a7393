#pragma once
// The token's side of the HID feature-report protocol, as the token's
// firmware runs it:
//
//   host SET_REPORT(Feature)  [id] 'C' lenHi lenLo APDU... (padding)
//   host GET_REPORT(Feature)  [id] 00 00 ...                 not ready yet
//                             [id] 'R' LHi LLo data... SW1 SW2 (padding)
//
// A command is taken from any of the token's feature reports; the card runs
// it on the token's own processor thread while the host polls. A poll of any
// feature report answers "not ready" (all bytes after the id zero) until the
// reply is there, then the reply frame, cut to that report's size; the reply
// stays readable until the next command arrives. Refused reports (an unknown
// id, a report longer than its size, a frame that is not a command or whose
// length runs past the report) stall, which the host sees as EPIPE.
//
// Results are those of the hidraw ioctls: bytes transferred, or -errno
// (-ENODEV once the token is unplugged). Every member is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vtoken/hid/HidCard.h"
#include "vtoken/hid/HidReports.h"

namespace vtoken {

// How the token presents itself on the bus.
struct SHidIdentity {
  uint16_t wVendorId = 0x5E3A;
  uint16_t wProductId = 0x1011;
  std::string name = "Quorvant Virtual Token";
};

class CHidToken {
 public:
  // Powers the card on and starts the token's processor.
  explicit CHidToken(std::unique_ptr<IHidCard> pCard, SHidIdentity identity = {},
                     std::vector<SHidReport> reports = DefaultHidReports());
  ~CHidToken();
  CHidToken(const CHidToken&) = delete;
  CHidToken& operator=(const CHidToken&) = delete;

  // SET_REPORT: report[0] is the report id. A command sent while the card
  // still works on the previous one waits for it, at most 5 s (-ETIMEDOUT,
  // as a control transfer the token does not take).
  int SetFeature(std::span<const uint8_t> report, uint32_t dwClient);
  // GET_REPORT: report[0] is the report id asked for; the rest is filled in.
  // Answers min(report size + 1, buffer size) bytes.
  int GetFeature(std::span<uint8_t> report);
  // One whole exchange for a face without report sizes (the remote face):
  // the command goes through the same processor, counting and armed failure
  // as a feature report's, and the card's reply (data || SW1 SW2, of any
  // length) comes back once it is ready, latency included. 0, -ENODEV
  // once unplugged, -ETIMEDOUT when the card stays busy for 5 s, -EINVAL
  // for an empty command.
  int Exchange(std::span<const uint8_t> command, uint32_t dwClient, std::vector<uint8_t>& reply);

  const SHidIdentity& Identity() const { return m_identity; }
  const std::vector<SHidReport>& Reports() const { return m_reports; }
  const std::vector<uint8_t>& ReportDescriptor() const { return m_descriptor; }

  // Test switches, applied from the next command on: a reply is ready no
  // sooner than dwMs after its command arrived, and the first dwPolls polls
  // after each command answer "not ready" whatever the card has done.
  void SetLatency(uint32_t dwMs);
  void SetBusyPolls(uint32_t dwPolls);
  // How many commands starting with CLA INS the card has been handed.
  uint32_t CommandCount(uint8_t byCla, uint8_t byIns) const;
  // The same for a prefix of 2 to 7 bytes: CLA INS P1 P2 P3 and the first
  // two data bytes.
  uint32_t CommandCount(std::span<const uint8_t> prefix) const;
  // The dwNth command from now on (1: the next one) is answered wSW without
  // reaching the card, and is not counted; dwNth 0 disarms. One failure is
  // armed at a time: arming again replaces it.
  void FailCommand(uint32_t dwNth, uint16_t wSW);
  // How many commands are still to come up to the armed failure, that one
  // included; 0 when none is armed (or it has answered).
  uint32_t PendingFailure() const;
  // The card's persistent state into an image file.
  bool SaveImage(const std::string& path);

  // Whether the card is still on the last command (the token's busy light).
  bool IsBusy() const;

  // Unplugged: the processor stops (a command in the card finishes first)
  // and every call answers -ENODEV from now on.
  void Vanish();
  bool IsVanished() const;

 private:
  enum class EState { Idle, Queued, Running, Done };
  using Clock = std::chrono::steady_clock;

  const SHidReport* FindReport(uint8_t byId) const;
  // Waits (at most 5 s) until the card is free and no reply is still to be
  // collected, then hands it the command: 0, -ENODEV or -ETIMEDOUT.
  int QueueCommand(std::unique_lock<std::mutex>& lock, std::span<const uint8_t> command, uint32_t dwClient);
  void ProcessorMain();
  std::vector<uint8_t> MakeReplyFrame(const std::vector<uint8_t>& reply) const;

  const std::unique_ptr<IHidCard> m_pCard;
  const SHidIdentity m_identity;
  const std::vector<SHidReport> m_reports;
  const std::vector<uint8_t> m_descriptor;
  uint16_t m_wLargestSize = 0;

  mutable std::mutex m_mutex;
  std::condition_variable m_cvWork;  // the processor waits for a command
  std::condition_variable m_cvIdle;  // a sender waits for the card to finish
  EState m_state = EState::Idle;
  bool m_bVanished = false;
  std::vector<uint8_t> m_command;
  uint32_t m_dwClient = 0;
  std::vector<uint8_t> m_replyFrame;  // 'R', length, data, SW
  std::vector<uint8_t> m_reply;       // the same reply whole: data, SW
  bool m_bCollecting = false;         // an Exchange waits for the reply in m_reply
  Clock::time_point m_readyAt{};
  uint32_t m_dwBusyLeft = 0;
  uint32_t m_dwLatencyMs = 0;
  uint32_t m_dwBusyPolls = 0;
  // By the command's header: its length (up to five) in the top byte, then
  // its first bytes.
  std::map<uint64_t, uint32_t> m_commandCounts;
  uint32_t m_dwFailIn = 0;  // the armed failure answers the command that brings it to 0
  uint16_t m_wFailSW = 0;
  std::mutex m_joinMutex;  // Vanish may come from several threads at once
  std::thread m_processor;
};

}  // namespace vtoken
