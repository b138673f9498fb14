/*
 * Keeps three structures in step: the rows by uid, the members of each group in list order, and
 * the first member of each group as its head. Every change goes through add and remove, which
 * repair the head, so the heads hold one key per non-empty group.
 */
#include "storage/conversation_keys.h"

namespace kestro::storage {

void ConversationKeys::add(const std::string& group, const ListKey& key) {
  auto& m = groups_[group];
  if (!m.empty() && listBefore(key, *m.begin())) heads_.erase(*m.begin());
  m.insert(key);
  if (*m.begin() == key) heads_.insert(key);
}

void ConversationKeys::remove(const std::string& group, const ListKey& key) {
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  auto& m = it->second;
  // Asked before the erase, while the old head is still in the set.
  const bool wasHead = !m.empty() && *m.begin() == key;
  m.erase(key);
  if (!wasHead) return;
  heads_.erase(key);
  if (m.empty())
    groups_.erase(it);
  else
    heads_.insert(*m.begin());
}

void ConversationKeys::put(int64_t uid, const ListKey& key, const std::string& group) {
  if (auto it = rows_.find(uid); it != rows_.end()) {
    // The old key and group must go first, or the row would stand in two places.
    remove(it->second.group, it->second.key);
    it->second = {key, group};
  } else {
    rows_.emplace(uid, Row{key, group});
  }
  add(group, key);
}

bool ConversationKeys::move(int64_t uid, const ListKey& key) {
  auto it = rows_.find(uid);
  if (it == rows_.end()) return false;
  // Removal needs the old key, so the row is overwritten only afterwards.
  remove(it->second.group, it->second.key);
  it->second.key = key;
  add(it->second.group, key);
  return true;
}

bool ConversationKeys::regroup(int64_t uid, const std::string& group) {
  auto it = rows_.find(uid);
  if (it == rows_.end()) return false;
  if (it->second.group == group) return true;
  remove(it->second.group, it->second.key);
  it->second.group = group;
  add(group, it->second.key);
  return true;
}

void ConversationKeys::merge(const std::string& from, const std::string& to) {
  if (from == to) return;
  auto it = groups_.find(from);
  if (it == groups_.end()) return;
  // Taken out of the map first, as add may insert a group and rehash it.
  Members moved = std::move(it->second);
  groups_.erase(it);
  if (moved.empty()) return;
  heads_.erase(*moved.begin());
  for (const auto& k : moved) {
    rows_[k.uid].group = to;
    add(to, k);
  }
}

bool ConversationKeys::erase(int64_t uid) {
  auto it = rows_.find(uid);
  if (it == rows_.end()) return false;
  remove(it->second.group, it->second.key);
  rows_.erase(it);
  return true;
}

std::string ConversationKeys::groupOf(int64_t uid) const {
  auto it = rows_.find(uid);
  return it == rows_.end() ? std::string() : it->second.group;
}

}  // namespace kestro::storage
