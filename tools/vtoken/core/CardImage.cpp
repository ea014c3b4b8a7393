/*
 * Builds the card's persistent state and converts it to and from a line-based text form.
 * MakeDefault fills in the identity, the seed keys and, when formatted, a file tree owned through
 * the MF. ToText writes identity and keys first and then the tree depth first; FromText accepts
 * the same layout and rebuilds the tree with a stack of open DFs. Save and Load add the file
 * handling around these two. Free space is computed from the tree on request, so it needs no
 * upkeep when files change.
 */
#include "vtoken/core/CardImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "vtoken/core/CardCrypto.h"

namespace vtoken {

namespace {

constexpr std::string_view kMagic = "qvtoken-image 1";
constexpr size_t kMaxIdentityField = 255;
constexpr size_t kMaxDepth = 16;
constexpr size_t kMaxName = 16;
constexpr size_t kMaxKey = 32;
constexpr uint32_t kMaxEfSize = 0xFFFF;
constexpr size_t kMaxImageFile = 64u << 20;

// The byte-string identity items, in file order.
const std::pair<std::string_view, Bytes SCardIdentity::*> kIdentityFields[] = {
    {"sn-block", &SCardIdentity::snBlock},
    {"cos-version", &SCardIdentity::cosVersion},
    {"cos-date", &SCardIdentity::cosDate},
    {"devauth-alg", &SCardIdentity::devAuthAlg},
    {"capabilities", &SCardIdentity::capabilities},
    {"label", &SCardIdentity::label},
    {"atr", &SCardIdentity::atr},
};

const uint8_t kMfName[] = {'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'};

// Keeps the first 16 of the 20 SHA-1 bytes, the length of a two-key triple-DES key.
Bytes Digest16(std::string_view text) {
  Bytes d = crypto::Sha1(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  d.resize(16);
  return d;
}

// The arguments stand in the same order as the fields of a key line in the text form. The key
// bytes are copied, so the caller may wipe its own buffer afterwards.
SKeyRecord Record(uint8_t type, uint8_t id, uint8_t access, uint8_t usage, uint8_t retry,
                  uint8_t attribute, ByteView key) {
  SKeyRecord rec;
  rec.byType = type;
  rec.byId = id;
  rec.byAccess = access;
  rec.byUsage = usage;
  rec.byRetry = retry;
  rec.byAttribute = attribute;
  rec.key.assign(key.begin(), key.end());
  return rec;
}

// An empty value needs a visible mark, since the parser splits on blanks and would otherwise see
// one token too few.
std::string HexOrDash(ByteView b) { return b.empty() ? std::string("-") : ToHex(b); }

std::string Hex2(uint8_t v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

std::string Hex4(uint16_t v) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// Children are written between the df line and its end line, which is how the parser knows their
// parent. The indentation is for readers only, because Tokens skips leading blanks.
void WriteNode(const SFileNode& node, size_t depth, std::string& out) {
  const std::string indent(depth * 2, ' ');
  if (node.bDF) {
    out += indent + "df " + Hex4(node.wFid) + " size=" + std::to_string(node.dwSize) +
           " access=" + ToHex(node.access) + " name=" + HexOrDash(node.name) + "\n";
    for (const auto& child : node.children) WriteNode(*child, depth + 1, out);
    out += indent + "end\n";
    return;
  }
  out += indent + "ef " + Hex4(node.wFid) + " type=" + Hex2(node.byType) +
         " size=" + std::to_string(node.dwSize) + " access=" + ToHex(node.access) +
         " k=" + Hex2(node.byK1) + Hex2(node.byK2);
  // All-zero content is left out to keep the text short; on reading, such a file keeps the content
  // MakeEF gave it.
  if (std::any_of(node.content.begin(), node.content.end(), [](uint8_t b) { return b != 0; })) {
    out += " data=" + ToHex(node.content);
  }
  out += "\n";
  for (const auto& rec : node.keys) {
    out += indent + "  key " + Hex2(rec.byType) + " " + Hex2(rec.byId) + " " + Hex2(rec.byAccess) +
           " " + Hex2(rec.byUsage) + " " + Hex2(rec.byRetry) + " " + Hex2(rec.byAttribute) + " " +
           (rec.bChanged ? "1" : "0") + " " + HexOrDash(rec.key) + "\n";
  }
}

// The tokens are views into the line, so the text must outlive them. Carriage returns count as
// blanks, which lets files with CRLF line ends parse.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool ParseHexField(std::string_view tok, Bytes& out, size_t maxLen) {
  if (tok == "-") {
    out.clear();
    return true;
  }
  // On an oversized value out has already been replaced, so callers must discard it when this
  // returns false.
  return FromHex(tok, out) && out.size() <= maxLen;
}

bool ParseByte(std::string_view tok, uint8_t& out) {
  Bytes b;
  // The length test comes first because FromHex accepts an empty string, which would leave no b[0]
  // to read.
  if (tok.size() != 2 || !FromHex(tok, b)) return false;
  out = b[0];
  return true;
}

bool ParseFid(std::string_view tok, uint16_t& out) {
  Bytes b;
  if (tok.size() != 4 || !FromHex(tok, b)) return false;
  out = GetBE16(b.data());
  return true;
}

template <typename T>
bool ParseNumber(std::string_view tok, T& out) {
  if (tok.empty()) return false;
  auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  // The whole token must be consumed, so 12x is refused, and a value too large for T is an error
  // instead of wrapping.
  return ec == std::errc() && ptr == tok.data() + tok.size();
}

// key=value attributes of a node line; false on a token without '=' or a repeat.
bool Attributes(const std::vector<std::string_view>& toks, size_t first,
                std::map<std::string_view, std::string_view>& out) {
  for (size_t i = first; i < toks.size(); ++i) {
    size_t eq = toks[i].find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    // emplace keeps the first entry and reports a repeat through second, so size=1 size=2 on one
    // line is an error and not a silent choice.
    if (!out.emplace(toks[i].substr(0, eq), toks[i].substr(eq + 1)).second) return false;
  }
  return true;
}

bool ParseAccess(std::string_view tok, std::array<uint8_t, 4>& out) {
  Bytes b;
  // Exactly 8 digits give the 4 bytes that fit the array; the copy below has no bound of its own.
  if (tok.size() != 8 || !FromHex(tok, b)) return false;
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}

}  // namespace

std::string ToHex(ByteView bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0F]);
  }
  return s;
}

// Decodes into a local buffer, so out is unchanged on an odd length or a bad digit. An empty
// string succeeds with no bytes, so callers that need data must check the length themselves.
bool FromHex(std::string_view hex, Bytes& out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  Bytes bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = digit(hex[2 * i]);
    int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  out = std::move(bytes);
  return true;
}

// Each key is a digest of a fixed text, so every run gets the same test keys.
SSeedKeys SSeedKeys::TestDefaults() {
  SSeedKeys keys;
  auto fill = [](std::array<uint8_t, 16>& k, std::string_view tag) {
    Bytes d = Digest16(tag);
    std::copy(d.begin(), d.end(), k.begin());
  };
  fill(keys.k64, "qvtoken test seed key 64");
  fill(keys.k96, "qvtoken test seed key 96");
  fill(keys.k112, "qvtoken test seed key 112");
  return keys;
}

// Starts as an unformatted card: identity and seed keys are set, but there is no MF.
CCardImage::CCardImage() {
  SImageOptions defaults;
  defaults.bFormatted = false;
  *this = MakeDefault(defaults);
}

// The tree has a single owner, so a copy needs its own clone of all nodes; a missing MF stays
// missing.
CCardImage::CCardImage(const CCardImage& other)
    : m_identity(other.m_identity),
      m_seedKeys(other.m_seedKeys),
      m_pMF(other.m_pMF ? other.m_pMF->Clone() : nullptr) {}

CCardImage& CCardImage::operator=(const CCardImage& other) {
  if (this != &other) {
    // The copy is finished before this image is changed, so an exception while cloning leaves it
    // intact. The move below must find a move assignment, or this operator would call itself.
    CCardImage copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CCardImage CCardImage::MakeDefault(const SImageOptions& options) {
  // Uses the Blank constructor because the default one calls MakeDefault and would recurse without
  // end.
  CCardImage image(CCardImage::Blank{});
  SCardIdentity& id = image.m_identity;
  // Tag 03 is the serial number; the item before it makes readers walk the list.
  const size_t serialLen = std::min<size_t>(options.serial.size(), 32);
  // Each item is a tag, a length and the value. An 8-character serial gives 6 + 8 = 14 bytes with
  // 0x08 as the last length byte; the cap of 32 keeps that length in one byte.
  id.snBlock = {0x01, 0x02, 0x56, 0x54, 0x03, static_cast<uint8_t>(serialLen)};
  id.snBlock.insert(id.snBlock.end(), options.serial.begin(), options.serial.begin() + serialLen);
  id.cosVersion = {0x02, 0x05, 0x01, 0x00};
  id.cosDate = options.cosDate;
  id.devAuthAlg = {0x06};
  id.capabilities = {0x20, 0x05, 0x07};
  id.label.assign(options.label.begin(),
                  options.label.begin() + std::min<size_t>(options.label.size(), 32));
  id.dwTotalSpace = options.dwTotalSpace;
  id.atr = {0x3B, 0x0A, 'Q', 'V', 'K', '5', '7', '3', '0', 'V', 'T', '1'};
  image.m_seedKeys = options.seedKeys;
  // Has to follow the assignment of cosVersion, whose first byte it overwrites to match the
  // requested generation.
  image.SetGeneration(options.generation);
  if (!options.bFormatted) return image;

  auto mf = SFileNode::MakeDF(FID_MF, 0, kMfName);
  mf->access = {0x01, 0xF1, 0xF1, 0x00};

  // The tree owns the node and the raw pointer is only borrowed. It stays valid when mf is moved
  // into the image, since that moves the owner and not the node.
  SFileNode* keyFile = mf->AddChild(SFileNode::MakeEF(0x0000, EF_KEY_FILE, 768));
  const SSeedKeys& seeds = options.seedKeys;
  Bytes pin1 = Digest16(options.mfPin1);
  Bytes pin2 = Digest16(options.mfPin2);
  // The retry count goes into the high four bits, so 5 gives 0x53; it must fit in 0 to 15.
  const uint8_t devAuthAttr = static_cast<uint8_t>((options.byDevAuthRetry << 4) | 0x03);
  keyFile->keys = {
      Record(0xF9, 0x00, 0xF0, 0x16, 0xFF, 0x12, seeds.k64),
      Record(0xF9, 0x01, 0xF0, 0x32, 0xAA, 0x13, seeds.k96),
      Record(0xF7, 0x01, 0xF0, 0x22, 0x00, 0x10, pin1),
      Record(0xF8, 0x01, 0xF0, 0x22, 0x00, 0x10, pin2),
      Record(0x3F, 0x00, 0xF0, 0x32, 0xFF, devAuthAttr, options.devAuthKey),
      Record(0xF6, 0x00, 0xF0, 0x32, 0x00, 0x10, seeds.k112),
  };
  // The records hold their own copies by now, so the local PIN digests can be erased.
  crypto::Wipe(pin1);
  crypto::Wipe(pin2);

  SFileNode* appTable = mf->AddChild(SFileNode::MakeEF(0x000A, EF_BINARY, 768));
  appTable->access = {0xF0, 0x33, 0x02, 0x00};
  SFileNode* format = mf->AddChild(SFileNode::MakeEF(0x0001, EF_BINARY, 256));
  format->access = {0xF0, 0x33, 0x03, 0x00};
  // The tree must be in the image before FreeSpace is called below; without an MF it would return
  // the total space and ignore the files just added.
  image.m_pMF = std::move(mf);

  // The format record, as formatting writes it: the application DF size is
  // the free space after the MF files, shared among N applications, less 32.
  Bytes& rec = format->content;
  rec[0] = 1;
  rec[1] = 0;
  rec[2] = options.byApiFlags;
  rec[3] = options.byCommonModel;
  // The label was cut to 32 bytes above, so it ends at offset 116 at the latest and cannot reach
  // the size stored at 148.
  std::copy(id.label.begin(), id.label.end(), rec.begin() + 84);
  const uint32_t free = static_cast<uint32_t>(std::min<uint64_t>(image.FreeSpace(), 0xFFFFFFFFu));
  // With 64000 bytes free and a share of 2 the size is 32000 - 32 = 31968. A share of 0 records
  // size 0 and avoids the division.
  const uint32_t dfSize = options.dwAppShare == 0 ? 0 : free / options.dwAppShare - 32;
  // Stored least significant byte first: 31968 is 0x7CE0 and becomes E0 7C 00 00.
  for (int i = 0; i < 4; ++i) rec[148 + i] = static_cast<uint8_t>(dfSize >> (8 * i));
  return image;
}

// The generation has no field of its own; it is read from the first version byte. Anything but
// 0x01, an empty version included, counts as V2.
EGeneration CCardImage::Generation() const {
  return !m_identity.cosVersion.empty() && m_identity.cosVersion[0] == 0x01 ? EGeneration::V1
                                                                            : EGeneration::V2;
}

void CCardImage::SetGeneration(EGeneration generation) {
  // An image may carry an empty version, so a default is put in before its first byte is set.
  // Otherwise the remaining bytes are kept.
  if (m_identity.cosVersion.empty()) m_identity.cosVersion = {0x02, 0x05, 0x01, 0x00};
  m_identity.cosVersion[0] = generation == EGeneration::V1 ? 0x01 : 0x02;
}

void CCardImage::SetMF(std::unique_ptr<SFileNode> mf) {
  // A null parent marks the root, where FreeSpaceIn stops climbing and applies the card's total
  // space.
  if (mf) mf->pParent = nullptr;
  m_pMF = std::move(mf);
}

// The path is absolute and must begin with the MF; a path of only the MF returns the root. A
// missing step ends the walk with null.
SFileNode* CCardImage::Find(std::span<const uint16_t> path) const {
  if (path.empty() || !m_pMF || path[0] != FID_MF) return nullptr;
  SFileNode* node = m_pMF.get();
  for (size_t i = 1; i < path.size() && node != nullptr; ++i) node = node->FindChild(path[i]);
  return node;
}

// A DF below the root with size 0 has no limit of its own, so the search climbs to the nearest DF
// that has one, or to the root, whose limit is the total space. A DF of size 1000 whose children
// use 300 has 700 left; overuse gives 0 instead of wrapping.
uint64_t CCardImage::FreeSpaceIn(const SFileNode* df) const {
  for (; df != nullptr; df = df->pParent) {
    uint64_t used = 0;
    for (const auto& child : df->children) used += child->Usage();
    const uint64_t room = df->pParent == nullptr ? m_identity.dwTotalSpace : df->dwSize;
    if (df->pParent == nullptr || df->dwSize != 0) return room > used ? room - used : 0;
  }
  return 0;
}

uint64_t CCardImage::FreeSpace() const {
  return m_pMF ? FreeSpaceIn(m_pMF.get()) : m_identity.dwTotalSpace;
}

// The tree has to come last, because FromText refuses identity, space and seed lines once an MF
// exists. The seed and file keys appear in clear.
std::string CCardImage::ToText() const {
  std::string out;
  out += std::string(kMagic) + "\n";
  for (const auto& [name, member] : kIdentityFields) {
    out += std::string(name) + " " + HexOrDash(m_identity.*member) + "\n";
  }
  out += "total-space " + std::to_string(m_identity.dwTotalSpace) + "\n";
  out += "seed-k64 " + ToHex(m_seedKeys.k64) + "\n";
  out += "seed-k96 " + ToHex(m_seedKeys.k96) + "\n";
  out += "seed-k112 " + ToHex(m_seedKeys.k112) + "\n";
  if (m_pMF) WriteNode(*m_pMF, 0, out);
  return out;
}

QVRESULT CCardImage::FromText(std::string_view text) {
  // Parsing fills a separate image that replaces this one only after the whole text has passed, so
  // an error leaves the card's state as it was.
  CCardImage image(CCardImage::Blank{});
  std::vector<SFileNode*> open;  // DFs not yet closed, the innermost last
  SFileNode* lastEf = nullptr;
  bool bHaveMagic = false;
  bool bMfClosed = false;

  size_t pos = 0;
  // The bound includes text.size() so that a last line without a newline is read too; pos then
  // moves past the end and stops the loop.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // A hash sign starts a comment anywhere on a line; hex and decimal values cannot contain one.
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> toks = Tokens(line);
    if (toks.empty()) continue;

    if (!bHaveMagic) {
      if (toks.size() != 2 || std::string(toks[0]) + " " + std::string(toks[1]) != kMagic) {
        return QVR_DATA_ERROR;
      }
      bHaveMagic = true;
      continue;
    }
    const std::string_view kw = toks[0];
    SCardIdentity& id = image.m_identity;
    Bytes* field = nullptr;
    for (const auto& [name, member] : kIdentityFields) {
      if (kw == name) field = &(id.*member);
    }
    if (field != nullptr) {
      // Testing m_pMF keeps these lines ahead of the tree. A repeated item replaces the earlier
      // one.
      if (toks.size() != 2 || image.m_pMF || !ParseHexField(toks[1], *field, kMaxIdentityField)) {
        return QVR_DATA_ERROR;
      }
      continue;
    }
    if (kw == "total-space") {
      if (toks.size() != 2 || image.m_pMF || !ParseNumber(toks[1], id.dwTotalSpace))
        return QVR_DATA_ERROR;
      continue;
    }
    if (kw == "seed-k64" || kw == "seed-k96" || kw == "seed-k112") {
      Bytes key;
      if (toks.size() != 2 || image.m_pMF || !FromHex(toks[1], key) || key.size() != 16) {
        return QVR_DATA_ERROR;
      }
      auto& dst = kw == "seed-k64"
                      ? image.m_seedKeys.k64
                      : (kw == "seed-k96" ? image.m_seedKeys.k96 : image.m_seedKeys.k112);
      std::copy(key.begin(), key.end(), dst.begin());
      continue;
    }

    // After the end of the MF only blank lines and comments may follow.
    if (bMfClosed) return QVR_DATA_ERROR;
    if (kw == "df" || kw == "ef") {
      uint16_t fid = 0;
      std::map<std::string_view, std::string_view> attrs;
      if (toks.size() < 2 || !ParseFid(toks[1], fid) || !Attributes(toks, 2, attrs))
        return QVR_DATA_ERROR;
      SFileNode* parent = open.empty() ? nullptr : open.back();
      // The outermost node must be the MF. Below it the MF's identifier is not allowed again, and
      // siblings need distinct identifiers because FindChild looks them up by that alone.
      if (parent == nullptr ? (kw != "df" || fid != FID_MF || image.m_pMF)
                            : (fid == FID_MF || parent->FindChild(fid) != nullptr)) {
        return QVR_DATA_ERROR;
      }
      // A missing attribute yields an empty view, which the number, byte and access parsers
      // refuse. Together with the exact attribute count this also rules out unknown names.
      auto attr = [&attrs](std::string_view key) {
        auto it = attrs.find(key);
        return it == attrs.end() ? std::string_view() : it->second;
      };
      std::unique_ptr<SFileNode> node;
      if (kw == "df") {
        uint32_t size = 0;
        Bytes name;
        // The name is tested for emptiness separately because FromHex accepts an empty string; a
        // nameless DF is written as a dash. The depth limit counts the MF, so a DF is refused when
        // 16 are already open.
        if (attrs.size() != 3 || !ParseNumber(attr("size"), size) || attr("name").empty() ||
            !ParseHexField(attr("name"), name, kMaxName) || open.size() >= kMaxDepth) {
          return QVR_DATA_ERROR;
        }
        node = SFileNode::MakeDF(fid, size, name);
      } else {
        uint8_t type = 0;
        uint32_t size = 0;
        Bytes k;
        const bool bData = attrs.count("data") != 0;
        // Type, size, access and k are required and data is optional, hence 4 or 5. The size limit
        // is tested before MakeEF is given the size.
        if (parent == nullptr || attrs.size() != (bData ? 5u : 4u) ||
            !ParseByte(attr("type"), type) || !ParseNumber(attr("size"), size) ||
            size > kMaxEfSize || attr("k").size() != 4 || !FromHex(attr("k"), k)) {
          return QVR_DATA_ERROR;
        }
        node = SFileNode::MakeEF(fid, type, size);
        node->byK1 = k[0];
        node->byK2 = k[1];
        if (bData) {
          Bytes content;
          // Data must fill the file exactly: size=4 needs 8 hex digits.
          if (!FromHex(attr("data"), content) || content.size() != size) return QVR_DATA_ERROR;
          node->content = std::move(content);
        }
      }
      if (!ParseAccess(attr("access"), node->access)) return QVR_DATA_ERROR;
      if (parent == nullptr) {
        image.m_pMF = std::move(node);
        // The stack holds borrowed pointers to nodes the tree owns. Clearing lastEf when a DF
        // opens stops a key line from reaching back to an earlier EF.
        open.push_back(image.m_pMF.get());
        lastEf = nullptr;
      } else if (kw == "df") {
        open.push_back(parent->AddChild(std::move(node)));
        lastEf = nullptr;
      } else {
        lastEf = parent->AddChild(std::move(node));
      }
      continue;
    }
    if (kw == "key") {
      SKeyRecord rec;
      // The order of the tests matters: the key is decoded before its length, duplicate and space
      // checks use the record. A key has 1 to 32 bytes, its type and id pair is unique in the
      // file, and all records together must fit the file's size.
      if (toks.size() != 9 || lastEf == nullptr || lastEf->byType != EF_KEY_FILE ||
          !ParseByte(toks[1], rec.byType) || !ParseByte(toks[2], rec.byId) ||
          !ParseByte(toks[3], rec.byAccess) || !ParseByte(toks[4], rec.byUsage) ||
          !ParseByte(toks[5], rec.byRetry) || !ParseByte(toks[6], rec.byAttribute) ||
          (toks[7] != "0" && toks[7] != "1") || !FromHex(toks[8], rec.key) || rec.key.empty() ||
          rec.key.size() > kMaxKey || lastEf->FindKey(rec.byType, rec.byId) != nullptr ||
          lastEf->KeysSize() + rec.StoredSize() > lastEf->dwSize) {
        return QVR_DATA_ERROR;
      }
      rec.bChanged = toks[7] == "1";
      lastEf->keys.push_back(std::move(rec));
      continue;
    }
    if (kw == "end") {
      if (toks.size() != 1 || open.empty()) return QVR_DATA_ERROR;
      open.pop_back();
      // Key lines must follow their own ef line, so closing a DF also ends the current EF.
      lastEf = nullptr;
      if (open.empty()) bMfClosed = true;
      continue;
    }
    return QVR_DATA_ERROR;
  }
  // A DF still open means the text was cut short. A text with no tree at all is accepted and gives
  // an unformatted card.
  if (!bHaveMagic || !open.empty()) return QVR_DATA_ERROR;
  *this = std::move(image);
  return QVR_OK;
}

// Writes a temporary file beside the target and renames it over the target, so a failed write
// leaves the old image in place.
QVRESULT CCardImage::Save(const std::string& path) const {
  const std::string text = ToText();
  const std::string tmp = path + ".tmp";
  // The text holds keys in clear, so a newly created file is accessible to its owner only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return QVR_FAILED;
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the data or be interrupted by a signal, so the loop continues
    // from done. A result of 0 ends it instead of spinning.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that the final name does not come to stand for
  // content not yet on disk.
  const bool bOk = done == text.size() && ::fsync(fd) == 0;
  // close is first in the condition so that it runs even after a failed write.
  if (::close(fd) != 0 || !bOk || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return QVR_FAILED;
  }
  return QVR_OK;
}

// Reads the whole file before parsing; on a read error or an oversized file FromText is not called
// and the image stays unchanged.
QVRESULT CCardImage::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? QVR_FILE_NOT_FOUND : QVR_FAILED;
  std::string text;
  char buf[4096];
  QVRESULT rv = QVR_OK;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rv = QVR_FAILED;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so the buffer never exceeds 64 MiB; a file of exactly that size
    // still loads.
    if (text.size() + static_cast<size_t>(n) > kMaxImageFile) {
      rv = QVR_DATA_ERROR;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return rv != QVR_OK ? rv : FromText(text);
}

}  // namespace vtoken
