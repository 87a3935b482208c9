#pragma once
// The caches' one eviction rule: values by key, most recently used first,
// each with a cost; the least recently used go first once the number kept
// or the cost of all of them is past its bound. Not locked: each cache
// holds its own lock around it.
#include <cstddef>
#include <limits>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace vt::dev {

template <class V>
class LruMap {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  LruMap(size_t maxCount, size_t maxCost) : maxCount_(maxCount), maxCost_(maxCost) {}

  /// The value kept for `key`, now the most recently used; null if none.
  V* find(const std::string& key) {
    const auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->value;
  }
  bool contains(const std::string& key) const { return byKey_.count(key) != 0; }
  /// Keeps `value` as the most recently used, unless its cost alone is past
  /// the bound or `key` is kept already; then evicts to the bounds.
  void put(std::string key, V value, size_t cost) {
    if (cost > maxCost_ || contains(key)) return;
    order_.push_front(Item{std::move(key), std::move(value), cost});
    byKey_[order_.front().key] = order_.begin();
    cost_ += cost;
    while (order_.size() > maxCount_ || cost_ > maxCost_) erase(order_.back().key);
  }
  void erase(const std::string& key) {
    const auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    cost_ -= it->second->cost;
    order_.erase(it->second);
    byKey_.erase(it);
  }
  /// Drops every value whose key `drop` says goes.
  template <class Pred>
  void eraseIf(Pred drop) {
    for (auto it = order_.begin(); it != order_.end();) {
      const auto next = std::next(it);
      if (drop(it->key)) erase(it->key);
      it = next;
    }
  }
  /// The least recently used value and its key, or nulls when empty.
  std::pair<const std::string*, V*> oldest() {
    if (order_.empty()) return {nullptr, nullptr};
    return {&order_.back().key, &order_.back().value};
  }
  size_t size() const { return order_.size(); }
  size_t cost() const { return cost_; }

 private:
  struct Item {
    std::string key;
    V value;
    size_t cost;
  };
  const size_t maxCount_, maxCost_;
  std::list<Item> order_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Item>::iterator> byKey_;
  size_t cost_ = 0;
};

}  // namespace vt::dev
