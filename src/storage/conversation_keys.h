// The conversations of one folder in list order, kept in step with its rows: each conversation
// stands at the key (date, uid) of its newest row in the folder, so a page of conversations is a
// slice of these heads, as a page of messages is a slice of the folder's key list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/ordered_keys.h"

namespace kestro::storage {

class ConversationKeys {
 public:
  // The group of a row without a conversation key: it stands alone.
  static std::string alone(int64_t uid) { return std::string(1, '\x01') + std::to_string(uid); }
  static bool isAlone(const std::string& group) { return !group.empty() && group[0] == '\x01'; }

  // Adds the row, or moves it to this key and group when it is there already.
  void put(int64_t uid, const ListKey& key, const std::string& group);
  // The row's new date (its group stays); false when the row is not here.
  bool move(int64_t uid, const ListKey& key);
  // The row's new group; false when the row is not here.
  bool regroup(int64_t uid, const std::string& group);
  // Every row of group `from` joins group `to`.
  void merge(const std::string& from, const std::string& to);
  bool erase(int64_t uid);

  size_t size() const { return heads_.size(); }
  // Up to n conversation heads from position pos on.
  std::vector<ListKey> slice(size_t pos, size_t n) const { return heads_.slice(pos, n); }
  // The group of a row ("" when the row is not here).
  std::string groupOf(int64_t uid) const;

 private:
  struct Before {
    bool operator()(const ListKey& a, const ListKey& b) const { return listBefore(a, b); }
  };
  using Members = std::set<ListKey, Before>;
  // Inserts or erases a member and moves the group's head to match.
  void add(const std::string& group, const ListKey& key);
  void remove(const std::string& group, const ListKey& key);

  struct Row {
    ListKey key;
    std::string group;
  };
  std::unordered_map<int64_t, Row> rows_;
  std::unordered_map<std::string, Members> groups_;
  OrderedKeys heads_;
};

}  // namespace kestro::storage
