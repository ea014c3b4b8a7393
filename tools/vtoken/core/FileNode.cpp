#include "vtoken/core/FileNode.h"

#include <algorithm>

namespace vtoken {

std::unique_ptr<SFileNode> SFileNode::MakeDF(uint16_t fid, uint32_t reservation, ByteView name) {
  auto node = std::make_unique<SFileNode>();
  node->bDF = true;
  node->wFid = fid;
  node->dwSize = reservation;
  node->name.assign(name.begin(), name.end());
  return node;
}

std::unique_ptr<SFileNode> SFileNode::MakeEF(uint16_t fid, uint8_t type, uint32_t size) {
  auto node = std::make_unique<SFileNode>();
  node->wFid = fid;
  node->byType = type;
  node->dwSize = size;
  node->content.assign(size, 0);
  return node;
}

SFileNode* SFileNode::FindChild(uint16_t fid) const {
  for (const auto& child : children) {
    if (child->wFid == fid) return child.get();
  }
  return nullptr;
}

SFileNode* SFileNode::AddChild(std::unique_ptr<SFileNode> child) {
  child->pParent = this;
  children.push_back(std::move(child));
  return children.back().get();
}

bool SFileNode::RemoveChild(uint16_t fid) {
  auto it = std::find_if(children.begin(), children.end(),
                         [fid](const std::unique_ptr<SFileNode>& c) { return c->wFid == fid; });
  if (it == children.end()) return false;
  children.erase(it);
  return true;
}

SFileNode* SFileNode::KeyFile() const {
  for (const auto& child : children) {
    if (!child->bDF && child->byType == EF_KEY_FILE) return child.get();
  }
  return nullptr;
}

SKeyRecord* SFileNode::FindKey(uint8_t type, uint8_t id) {
  for (auto& rec : keys) {
    if (rec.byType == type && rec.byId == id) return &rec;
  }
  return nullptr;
}

size_t SFileNode::KeysSize() const {
  size_t n = 0;
  for (const auto& rec : keys) n += rec.StoredSize();
  return n;
}

uint64_t SFileNode::Usage() const {
  if (!bDF) return dwSize;
  if (dwSize != 0) return dwSize;
  uint64_t n = 0;
  for (const auto& child : children) n += child->Usage();
  return n;
}

bool SFileNode::Contains(const SFileNode* p) const {
  for (; p != nullptr; p = p->pParent) {
    if (p == this) return true;
  }
  return false;
}

std::unique_ptr<SFileNode> SFileNode::Clone() const {
  auto copy = std::make_unique<SFileNode>();
  copy->bDF = bDF;
  copy->wFid = wFid;
  copy->byType = byType;
  copy->dwSize = dwSize;
  copy->access = access;
  copy->byK1 = byK1;
  copy->byK2 = byK2;
  copy->name = name;
  copy->content = content;
  copy->keys = keys;
  for (const auto& child : children) copy->AddChild(child->Clone());
  return copy;
}

}  // namespace vtoken
