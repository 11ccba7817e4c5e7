#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "dfuse/types.h"

namespace oskadi::dfuse {

// Objects of one kind behind 32-bit ids. Ids are never reused, so a stale id
// finds nothing instead of somebody else's object. Entries are shared: an
// operation keeps its image alive even if the caller destroys the handle.
// Safe to use from the caller's thread and an operation's thread at once.
template <class T>
class HandleTable {
 public:
  // Each kind of handle counts from its own base (images, files, devices and
  // operations apart), so a handle of one kind handed where another is
  // expected is refused rather than misread.
  explicit HandleTable(HANDLE first) : next_(first) {}

  HANDLE Add(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    const HANDLE id = next_++;
    if (next_ == kNoHandle) next_ = 1;  // after 4 billion handles
    objects_.emplace(id, std::move(object));
    return id;
  }
  std::shared_ptr<T> Get(HANDLE id) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Remove(HANDLE id) {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(id);
    if (it == objects_.end()) return nullptr;
    auto object = std::move(it->second);
    objects_.erase(it);
    return object;
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
  }

 private:
  mutable std::mutex mutex_;
  HANDLE next_;
  std::map<HANDLE, std::shared_ptr<T>> objects_;
};

}  // namespace oskadi::dfuse
