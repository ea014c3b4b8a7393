#pragma once
// CCardSymmContext: which card engine set a token's symmetric context last.
//
// The card keeps one init/update context for all its session keys: an init
// of one key replaces whatever another key had running, and the next data
// command of that other key would cipher under the new context (the plain
// data form) or be refused (the form that names its key). Every card engine
// of every process therefore records itself here when it sends an init, and
// before each data command checks that the entry still names it; when it
// does not, the engine sends its init again with the chaining value it has
// reached, under the same hold of the command mutex as the data command.
//
// One entry per token, in a named memory of its own named after the token's
// command mutex. It is read and written only while that mutex is held, which
// is all the locking it needs. An entry that cannot be opened names nobody,
// so its engines send their init before every data command.

#include <cstdint>

#include "platform/SharedMemory.h"

class CCardSymmContext {
 public:
  CCardSymmContext() = default;
  CCardSymmContext(const CCardSymmContext&) = delete;
  CCardSymmContext& operator=(const CCardSymmContext&) = delete;

  // The entry of the token of this device name (the name IDevice::GetDevName
  // gives). False when it cannot be had.
  bool Open(const char* szDevName);
  void Close() { m_memory.Close(); }

  // With the token's command mutex held.
  bool IsOwner(uint32_t dwProcessID, uint32_t dwEngineTag) const;
  void SetOwner(uint32_t dwProcessID, uint32_t dwEngineTag);
  // After an init the card refused: what the card holds now is unknown.
  void Clear() { SetOwner(0, 0); }

 private:
  struct SEntry {
    uint32_t dwProcessID;
    uint32_t dwEngineTag;
  };
  SEntry* Entry() const { return static_cast<SEntry*>(m_memory.Data()); }

  plat::CSharedMemory m_memory;
};
