/*
 * Finds key files by fid in the session's current DF and moves keys between their content and
 * SCardKey. The loaders check the EF type before they parse, so private content is not tried as a
 * public key.
 */
#include "vtoken/core/KeyLookup.h"

#include <algorithm>

namespace vtoken {

bool PinVerified(CCardOS& os) {
  const uint8_t level = os.Session().byLevel;
  return !os.Knobs().bStrictAccess || level == LEVEL_USER || level == LEVEL_ADMIN;
}

SFileNode* KeyFileEF(CCardOS& os, uint16_t fid) {
  SFileNode* df = os.Session().pCurrentDF;
  SFileNode* ef = df != nullptr ? df->FindChild(fid) : nullptr;
  return ef != nullptr && !ef->bDF ? ef : nullptr;
}

bool LoadPublicKey(CCardOS& os, uint16_t fid, SCardKey& key) {
  key.Clear();
  const SFileNode* ef = KeyFileEF(os, fid);
  return ef != nullptr && ef->byType != EF_PRIVATE_KEY && ef->byType != EF_KEY_FILE &&
         ParsePublicKey(ef->content, false, key);
}

bool LoadPrivateKey(CCardOS& os, uint16_t fid, SCardKey& key) {
  key.Clear();
  const SFileNode* ef = KeyFileEF(os, fid);
  if (ef == nullptr || ef->byType != EF_PRIVATE_KEY) return false;
  // Private fid 0x0010 pairs with 0x0030. An unusable partner is passed on as empty content.
  const SFileNode* paired = KeyFileEF(os, static_cast<uint16_t>(fid + PUBLIC_FILE_OFFSET));
  const bool bPaired =
      paired != nullptr && paired->byType != EF_PRIVATE_KEY && paired->byType != EF_KEY_FILE;
  return ParsePrivateKey(ef->content, bPaired ? ByteView(paired->content) : ByteView(), false, key);
}

bool StoreKey(SFileNode& ef, ByteView form) {
  // Tested before writing, so a file that is too small keeps its old key.
  if (form.size() > ef.content.size()) return false;
  std::copy(form.begin(), form.end(), ef.content.begin());
  // Without this, a 330-byte form over a 466-byte one would leave the old n behind, and
  // ParsePrivateKey would read it.
  std::fill(ef.content.begin() + static_cast<ptrdiff_t>(form.size()), ef.content.end(), 0);
  return true;
}

}  // namespace vtoken
