/*
 * Runs a set of virtual tokens and answers text commands about them. Run blocks the stop signals,
 * lets Start build the folders, mounts, tokens and listeners, then serves control lines until told
 * to stop, and Stop takes it all down. Lines from the control socket and the remote face both pass
 * through ExecuteLocked, whose mutex guards the token tables; Execute parses them and hands the
 * vpcd and drive ones on. A token is held in the sysfs tree, the mount and the tables at once, and
 * Plug and Unplug keep these in step.
 */
#include "vtoken/server/Server.h"

#include <dirent.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "vtoken/core/CardImage.h"
#include "vtoken/hid/CoreHidCard.h"
#include "vtoken/remote/RemoteProtocol.h"

namespace vtoken {
namespace {

constexpr unsigned int MAX_TOKENS = 1000;  // hidraw0 .. hidraw999

// Takes the whole text or nothing: from_chars stops at the first character it can't use, so "12x"
// leaves p short of end and fails. A value too big for T fails too, such as 70000 for a uint16_t.
template <typename T>
bool ParseNumber(const std::string& text, T& value, int base = 10) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value, base);
  return !text.empty() && ec == std::errc() && p == end;
}

// "id=VVVV:PPPP" in hex.
bool ParseId(const std::string& word, SHidIdentity& identity) {
  // The positions are fixed: in "id=12AB:0001" the colon is at index 7, the vendor digits at 3 to
  // 6 and the product digits at 8 to 11, giving 0x12AB and 0x0001.
  if (word.size() != 12 || word.compare(0, 3, "id=") != 0 || word[7] != ':') return false;
  return ParseNumber(word.substr(3, 4), identity.wVendorId, 16) &&
         ParseNumber(word.substr(8, 4), identity.wProductId, 16);
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// False also when the folder can't be opened, which is how a FUSE mount left by a dead process
// shows, so Start refuses both cases with one message.
bool IsEmptyDir(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  bool bEmpty = true;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) bEmpty = false;
  }
  closedir(dir);
  return bEmpty;
}

}  // namespace

CServer::~CServer() { Stop(); }

int CServer::Run() {
  // Stop signals are taken from a descriptor in the control loop, so every
  // thread (started below) must have them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, sig);
  // Threads inherit the mask of the thread that starts them, so this must come before Start. A
  // stop signal left unblocked in some thread would end the process there and skip Stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  m_signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

  std::string error;
  if (m_signalFd < 0 || !Start(error)) {
    std::fprintf(stderr, "vtoken-server: %s\n",
                 error.empty() ? std::strerror(errno) : error.c_str());
    Stop();
    return 1;
  }
  std::printf("vtoken-server: ready, %zu token(s) under %s\n", m_tokens.size(),
              m_options.root.c_str());
  std::fflush(stdout);
  const auto handler = [this](const std::string& line) { return ExecuteLocked(line); };
  while (!m_bQuit && m_control.ServeOnce(m_signalFd, handler, m_quitFd)) {
  }
  Stop();
  return 0;
}

bool CServer::Start(std::string& error) {
  if (m_options.root.empty()) {
    error = "no root folder given";
    return false;
  }
  if (mkdir(m_options.root.c_str(), 0755) == 0) m_bMadeRoot = true;
  char real[PATH_MAX];
  if (realpath(m_options.root.c_str(), real) == nullptr) {
    error = "cannot use root folder " + m_options.root + ": " + std::strerror(errno);
    return false;
  }
  m_options.root = real;
  const std::string& root = m_options.root;

  if (!m_control.Listen(root + "/control", error)) return false;
  m_quitFd = eventfd(0, EFD_CLOEXEC);
  if (m_quitFd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  const std::string dev = root + "/dev";
  if (mkdir(dev.c_str(), 0755) == 0) {
    m_bMadeDev = true;
  } else if (!IsEmptyDir(dev)) {
    error = dev + " is not an empty folder (a stale mount? fusermount3 -u " + dev + ")";
    return false;
  }
  if (!m_sysfs.Init(root + "/sys", error) || !m_fs.Mount(dev, error)) return false;
  if (m_options.bDrive) {
    const std::string drive = root + "/drive";
    if (mkdir(drive.c_str(), 0755) == 0) {
      m_bMadeDrive = true;
    } else if (!IsEmptyDir(drive)) {
      error = drive + " is not an empty folder (a stale mount? fusermount3 -u " + drive + ")";
      return false;
    }
    // The drive gets a card of its own that is not in m_tokens, so list and unplug don't see it.
    // It also uses up a number of m_dwDefaultCards: the drive gets 1 and the first default token
    // 2.
    if (!m_drive.Mount(drive, CCoreHidCard::CreateDefault(static_cast<uint8_t>(++m_dwDefaultCards)), error)) {
      return false;
    }
  }

  unsigned int n = 0;
  for (uint32_t i = 0; i < m_options.dwTokens; ++i) {
    if (!Plug({}, {}, n, error, !m_options.bBlank)) return false;
  }
  for (const std::string& image : m_options.images) {
    if (!Plug(image, {}, n, error)) return false;
  }
  if (m_options.bRemote) {
    const auto control = [this](const std::string& line) { return ExecuteLocked(line); };
    // The shared_ptr is copied under the lock, so the caller's token object stays alive even if an
    // unplug erases it from m_tokens right after. The mutex is not recursive, so nothing inside
    // Execute may call this or ExecuteLocked.
    const auto finder = [this](unsigned int number) -> std::shared_ptr<CHidToken> {
      std::lock_guard lock(m_executeMutex);
      auto it = m_tokens.find(number);
      return it == m_tokens.end() ? nullptr : it->second;
    };
    // The main loop sees a quit asked for remotely once its answer is out.
    const auto answered = [this] {
      if (!m_bQuit) return;
      const uint64_t one = 1;
      // An eventfd takes writes of eight bytes, and its counter stays readable until it is read,
      // so the quit isn't lost if the main loop is busy at this moment.
      if (write(m_quitFd, &one, sizeof(one)) < 0) std::perror("vtoken-server: quit");
    };
    if (!m_remote.Listen(m_options.wRemotePort, root + "/" + remote::kPortFileName, control, finder, answered,
                         error)) {
      return false;
    }
  }
  return true;
}

std::string CServer::ExecuteLocked(const std::string& line) {
  std::lock_guard lock(m_executeMutex);
  return Execute(line);
}

// Runs after a full or a half-done Start, and again from the destructor, so flags and descriptors
// are reset once used. The faces close before the tables are emptied, since Unplug is called here
// without the lock.
void CServer::Stop() {
  m_control.Close();
  m_remote.Close();
  m_vpcdCards.clear();  // each link leaves its slot
  while (!m_tokens.empty()) {
    std::string ignored;
    Unplug(m_tokens.begin()->first, ignored);
  }
  m_fs.Unmount();
  m_drive.Unmount();
  m_sysfs.Cleanup();
  const std::string& root = m_options.root;
  // This follows the unmounts, since a mount point can't be removed. Root goes last because it
  // holds the others, and rmdir leaves it if something is still inside.
  if (m_bMadeDev) rmdir((root + "/dev").c_str());
  if (m_bMadeDrive) rmdir((root + "/drive").c_str());
  m_bMadeDrive = false;
  if (m_bMadeRoot) rmdir(root.c_str());
  m_bMadeDev = m_bMadeRoot = false;
  if (m_signalFd >= 0) close(m_signalFd);
  m_signalFd = -1;
  if (m_quitFd >= 0) close(m_quitFd);
  m_quitFd = -1;
}

// Enters the token in the tables only once its card, sysfs entry and node have all been made, so a
// failure leaves no number taken. n is set on success only.
bool CServer::Plug(const std::string& image, const SHidIdentity& identity, unsigned int& n,
                   std::string& error, bool bFormatted) {
  unsigned int slot = 0;
  while (slot < MAX_TOKENS && m_tokens.count(slot) != 0) ++slot;
  if (slot == MAX_TOKENS) {
    error = "too many tokens";
    return false;
  }
  std::unique_ptr<CCoreHidCard> pCard;
  if (image.empty()) {
    pCard = CCoreHidCard::CreateDefault(static_cast<uint8_t>(++m_dwDefaultCards), bFormatted);
  } else if (const QVRESULT rv = CCoreHidCard::CreateFromFile(image, pCard); rv != 0) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08x", rv);
    error = "cannot load image " + image + ": " + code;
    return false;
  }
  // Taken before the move empties pCard. The pointer is good only as long as the token lives, so
  // m_cards and m_tokens must gain and lose a number together.
  CCoreHidCard* pCardOfToken = pCard.get();
  auto pToken = std::make_shared<CHidToken>(std::move(pCard), identity);
  // The sysfs entry comes before the node, so whoever finds the node can already look up its
  // entry. If the node fails, the entry is taken out again.
  if (!m_sysfs.Add(slot, *pToken, error)) return false;
  if (const int rc = m_fs.AddNode(slot, pToken); rc != 0) {
    m_sysfs.Remove(slot);
    error = "cannot make hidraw" + std::to_string(slot) + ": " + std::strerror(rc);
    return false;
  }
  m_tokens[slot] = std::move(pToken);
  m_cards[slot] = pCardOfToken;
  n = slot;
  return true;
}

bool CServer::Unplug(unsigned int n, std::string& error) {
  auto it = m_tokens.find(n);
  if (it == m_tokens.end()) {
    error = "no token " + std::to_string(n);
    return false;
  }
  // rc is kept and reported at the end, so a failure here doesn't cut the removal short. An error
  // of this kind still means that the token has left the tables.
  const int rc = m_fs.RemoveNode(n);
  m_sysfs.Remove(n);
  it->second->Vanish();
  m_remote.DropToken(n);
  m_tokens.erase(it);
  m_cards.erase(n);
  if (rc != 0) {
    error = "hidraw" + std::to_string(n) + " removed with " + std::strerror(rc);
    return false;
  }
  return true;
}

std::string CServer::Execute(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::vector<std::string> args;
  std::string word;

  // plug is read from the rest of the line and not word by word, so an image path may hold spaces:
  // "plug id=12AB:0001 /tmp/my card" gives the path "/tmp/my card". A path that begins with "id="
  // is taken for an identity.
  if (command == "plug") {
    SHidIdentity identity;
    std::string rest;
    std::getline(in, rest);
    rest = Trim(rest);
    if (rest.compare(0, 3, "id=") == 0) {
      const size_t end = rest.find_first_of(" \t");
      if (!ParseId(rest.substr(0, end), identity)) return "err bad id (id=VVVV:PPPP in hex)";
      rest = end == std::string::npos ? std::string() : Trim(rest.substr(end));
    }
    unsigned int n = 0;
    std::string error;
    if (!Plug(rest, identity, n, error)) return "err " + error;
    return "ok " + std::to_string(n);
  }

  while (in >> word) args.push_back(word);
  // For unplug, list, set, count, fail, save and quit, a wrong number of words or a token number
  // that doesn't parse matches no branch and falls through to the usage answer at the end.
  unsigned int n = 0;
  if (command == "unplug" && args.size() == 1 && ParseNumber(args[0], n)) {
    std::string error;
    return Unplug(n, error) ? "ok" : "err " + error;
  }
  if (command == "list" && args.empty()) {
    std::string reply = "ok";
    for (const auto& [number, token] : m_tokens) {
      reply.push_back(' ');
      reply.append(std::to_string(number));
    }
    return reply;
  }
  uint32_t dwValue = 0;
  if (command == "set" && args.size() == 3 && ParseNumber(args[0], n) &&
      ParseNumber(args[2], dwValue)) {
    auto it = m_tokens.find(n);
    if (it == m_tokens.end()) return "err no token " + args[0];
    if (args[1] == "latency") {
      it->second->SetLatency(dwValue);
    } else if (args[1] == "busy") {
      it->second->SetBusyPolls(dwValue);
    } else if (args[1] == "keyidcrypt" && dwValue <= 1) {
      // at can't throw here, since n was just found in m_tokens and both tables hold the same
      // numbers. The knobs are read, changed and set back so that the others keep their values.
      CCard& card = m_cards.at(n)->Card();
      SCardKnobs knobs = card.GetKnobs();
      knobs.bCryptDataWithKeyId = dwValue != 0;
      card.SetKnobs(knobs);
    } else {
      return "err unknown switch " + args[1] + " (latency, busy, keyidcrypt 0|1)";
    }
    return "ok";
  }
  if (command == "count" && args.size() >= 3 && args.size() <= 8 && ParseNumber(args[0], n)) {
    std::vector<uint8_t> prefix;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& hex = args[i];
      const char* pEnd = hex.data() + hex.size();
      uint8_t byValue = 0;
      if (hex.size() != 2 || std::from_chars(hex.data(), pEnd, byValue, 16).ptr != pEnd)
        return "err bad byte " + hex + " (two hex digits)";
      prefix.push_back(byValue);
    }
    auto it = m_tokens.find(n);
    if (it == m_tokens.end()) return "err no token " + args[0];
    return "ok " + std::to_string(it->second->CommandCount(prefix));
  }
  if (command == "fail" && (args.size() == 1 || args.size() == 3) && ParseNumber(args[0], n)) {
    auto it = m_tokens.find(n);
    if (it == m_tokens.end()) return "err no token " + args[0];
    if (args.size() == 1) return "ok " + std::to_string(it->second->PendingFailure());
    uint32_t dwNth = 0;
    uint16_t wSW = 0;
    if (!ParseNumber(args[1], dwNth)) return "err bad count " + args[1];
    // Exactly four digits are asked for: "9000" gives 0x9000, while "900" is refused rather than
    // read as 0x0900.
    if (args[2].size() != 4 || !ParseNumber(args[2], wSW, 16))
      return "err bad status word " + args[2] + " (four hex digits)";
    it->second->FailCommand(dwNth, wSW);
    return "ok";
  }
  if (command == "save" && args.size() == 2 && ParseNumber(args[0], n)) {
    auto it = m_tokens.find(n);
    if (it == m_tokens.end()) return "err no token " + args[0];
    if (!it->second->SaveImage(args[1])) return "err cannot save the image to " + args[1];
    return "ok";
  }
  if (command == "vpcd") return ExecuteVpcd(args);
  if (command == "drive") return ExecuteDrive(args);
  if (command == "quit" && args.empty()) {
    // Only sets the flag, so that this answer can still go out: the main loop tests it between
    // rounds, and the remote face wakes that loop through answered.
    m_bQuit = true;
    return "ok";
  }
  return "err usage: plug [id=VVVV:PPPP] [IMAGE] | unplug N | list | set N latency MS | "
         "set N busy COUNT | set N keyidcrypt 0|1 | count N CLA INS [P1 [P2 [P3 [D1 [D2]]]]] | fail N [NTH SW] | "
         "save N FILE | vpcd connect PORT [ATR] | vpcd leave|return|events N | "
         "drive busy|unsigned COUNT | drive size BYTES | drive nodirect 0|1 | drive forge HEX | drive written | "
         "drive reloads | quit";
}

std::string CServer::ExecuteDrive(const std::vector<std::string>& args) {
  if (!m_options.bDrive) return "err no drive (start with --drive)";
  uint32_t dwCount = 0;
  uint64_t qwSize = 0;
  if (args.size() == 2 && args[0] == "busy" && ParseNumber(args[1], dwCount)) {
    m_drive.SetBusyReads(dwCount);
    return "ok";
  }
  if (args.size() == 2 && args[0] == "unsigned" && ParseNumber(args[1], dwCount)) {
    m_drive.SetUnsignedReads(dwCount);
    return "ok";
  }
  if (args.size() == 2 && args[0] == "size" && ParseNumber(args[1], qwSize)) {
    m_drive.SetSize(qwSize);
    return "ok";
  }
  // A value above 1 fails this condition and gets the usage answer.
  if (args.size() == 2 && args[0] == "nodirect" && ParseNumber(args[1], dwCount) && dwCount <= 1) {
    m_drive.SetDirectRefused(dwCount == 1);
    return "ok";
  }
  if (args.size() == 2 && args[0] == "forge") {
    Bytes block;
    if (!FromHex(args[1], block) || block.size() > CDriveFs::kBlockSize) return "err bad block " + args[1];
    m_drive.Forge(std::move(block));
    return "ok";
  }
  if (args.size() == 1 && args[0] == "written") return "ok " + ToHex(m_drive.LastWritten());
  if (args.size() == 1 && args[0] == "reloads") return "ok " + std::to_string(m_drive.Reloads());
  return "err usage: drive busy|unsigned COUNT | drive size BYTES | drive nodirect 0|1 | drive forge HEX | "
         "drive written | drive reloads";
}

std::string CServer::ExecuteVpcd(const std::vector<std::string>& args) {
  uint16_t wPort = 0;
  if (args.size() >= 2 && args.size() <= 3 && args[0] == "connect" && ParseNumber(args[1], wPort) && wPort != 0) {
    Bytes atr;
    if (args.size() == 3) {
      // An ATR that is given must not be empty, because an empty atr stands for "none given"
      // further down.
      if (!FromHex(args[2], atr) || atr.empty() || atr.size() > 33) {
        return "err bad ATR " + args[2] + " (1 to 33 bytes in hex)";
      }
    }
    SVpcdCard card;
    card.pCard = CCoreHidCard::CreateDefault(static_cast<uint8_t>(++m_dwDefaultCards));
    if (!atr.empty()) card.pCard->Card().SetAtr(atr);
    // SVpcdCard declares pLink after pCard, so the link is destroyed before the card it was built
    // on. Moving the struct into the map moves the pointers only; the card object keeps its
    // address.
    card.pLink = std::make_unique<CVpcdLink>(card.pCard->Card());
    card.wPort = wPort;
    std::string error;
    if (!card.pLink->Connect(wPort, error)) return "err " + error;
    unsigned int n = 0;
    while (m_vpcdCards.count(n) != 0) ++n;
    m_vpcdCards[n] = std::move(card);
    return "ok " + std::to_string(n);
  }
  unsigned int n = 0;
  if (args.size() != 2 || !ParseNumber(args[1], n)) return "err usage: vpcd connect PORT [ATR] | vpcd leave|return|events N";
  auto it = m_vpcdCards.find(n);
  if (it == m_vpcdCards.end()) return "err no vpcd card " + args[1];
  SVpcdCard& card = it->second;
  // The entry stays in m_vpcdCards, so that return can put the same card back through the port
  // kept in wPort. Entries go only when Stop clears the map.
  if (args[0] == "leave") {
    card.pLink->Leave();
    return "ok";
  }
  if (args[0] == "return") {
    std::string error;
    return card.pLink->Connect(card.wPort, error) ? "ok" : "err " + error;
  }
  if (args[0] == "events") {
    std::string reply = "ok";
    for (const std::string& event : card.pLink->TakeEvents()) reply += " " + event;
    return reply;
  }
  return "err usage: vpcd connect PORT [ATR] | vpcd leave|return|events N";
}

}  // namespace vtoken
