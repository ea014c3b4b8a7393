#pragma once
// The card's file tree: directories (DFs) and elementary files (EFs) with their
// sizes, access bytes, contents and, for key files, the key records.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vtoken/core/CardTypes.h"

namespace vtoken {

// EF type bytes of the create-file command.
inline constexpr uint8_t EF_BINARY = 0x00;
inline constexpr uint8_t EF_PRIVATE_KEY = 0x04;
inline constexpr uint8_t EF_KEY_FILE = 0x1E;

inline constexpr uint16_t FID_MF = 0x3F00;

// One record of a key file, keyed by (type, id). For PIN records (type 0x3A)
// the retry byte holds the maximum tries in its high nibble and the tries
// left in its low nibble.
struct SKeyRecord {
  uint8_t byType = 0;
  uint8_t byId = 0;
  uint8_t byAccess = 0;
  uint8_t byUsage = 0;
  uint8_t byRetry = 0;
  uint8_t byAttribute = 0;
  bool bChanged = false;  // set once the PIN has been changed or unblocked
  Bytes key;

  unsigned MaxTries() const { return byRetry >> 4; }
  unsigned TriesLeft() const { return byRetry & 0x0F; }
  void SetTriesLeft(unsigned n) { byRetry = static_cast<uint8_t>((byRetry & 0xF0) | (n & 0x0F)); }
  // Bytes the record takes in its key file: id, length, five attribute bytes, key.
  size_t StoredSize() const { return 7 + key.size(); }
};

struct SFileNode {
  bool bDF = false;
  uint16_t wFid = 0;
  uint8_t byType = EF_BINARY;  // EFs only
  // EF: the file size. DF: the space reserved for it (0: none, its files
  // then draw on the parent's space).
  uint32_t dwSize = 0;
  std::array<uint8_t, 4> access = {0xF0, 0xF0, 0x00, 0x00};  // A1 read, A2 write (EFs)
  uint8_t byK1 = 0xFF;
  uint8_t byK2 = 0xFF;
  Bytes name;                                        // DF name
  Bytes content;                                     // EF contents, dwSize bytes
  std::vector<SKeyRecord> keys;                      // key files only
  std::vector<std::unique_ptr<SFileNode>> children;  // DFs only, in creation order
  SFileNode* pParent = nullptr;

  static std::unique_ptr<SFileNode> MakeDF(uint16_t fid, uint32_t reservation, ByteView name);
  static std::unique_ptr<SFileNode> MakeEF(uint16_t fid, uint8_t type, uint32_t size);

  SFileNode* FindChild(uint16_t fid) const;
  SFileNode* AddChild(std::unique_ptr<SFileNode> child);
  bool RemoveChild(uint16_t fid);
  // The DF's key file: its child EF of type 0x1E.
  SFileNode* KeyFile() const;
  SKeyRecord* FindKey(uint8_t type, uint8_t id);
  size_t KeysSize() const;
  // Space the node takes from its parent.
  uint64_t Usage() const;
  // Whether p is this node or lies below it.
  bool Contains(const SFileNode* p) const;
  std::unique_ptr<SFileNode> Clone() const;
};

}  // namespace vtoken
