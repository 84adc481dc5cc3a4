#pragma once
// A map guarded by a reader/writer lock, for the node's in-memory tables. Get, GetOk, Has, Set
// and Delete expect the caller to hold the lock (e.g. the read lock for a whole walk over Map);
// the ...L forms take it themselves for one step.

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ferncask::core::util {

template <class K, class V>
class MapMutex {
 public:
  std::map<K, V> Map;

  void ReadLock() const { mu_.lock_shared(); }
  void ReadUnlock() const { mu_.unlock_shared(); }
  void WriteLock() { mu_.lock(); }
  void WriteUnlock() { mu_.unlock(); }

  // A missing key gives V{} (an empty text, a null pointer).
  V Get(const K& key) const {
    auto it = Map.find(key);
    return it == Map.end() ? V{} : it->second;
  }
  std::pair<V, bool> GetOk(const K& key) const {
    auto it = Map.find(key);
    if (it == Map.end()) return {V{}, false};
    return {it->second, true};
  }
  bool Has(const K& key) const { return Map.contains(key); }
  void Set(const K& key, V value) { Map.insert_or_assign(key, std::move(value)); }
  void Delete(const K& key) { Map.erase(key); }

  V GetL(const K& key) const {
    std::shared_lock lock(mu_);
    return Get(key);
  }
  std::pair<V, bool> GetOkL(const K& key) const {
    std::shared_lock lock(mu_);
    return GetOk(key);
  }
  bool HasL(const K& key) const {
    std::shared_lock lock(mu_);
    return Has(key);
  }
  void SetL(const K& key, V value) {
    std::unique_lock lock(mu_);
    Set(key, std::move(value));
  }
  void DeleteL(const K& key) {
    std::unique_lock lock(mu_);
    Delete(key);
  }

 private:
  mutable std::shared_mutex mu_;
};

template <class K, class V>
using mapMutex = MapMutex<K, V>;

}  // namespace ferncask::core::util
