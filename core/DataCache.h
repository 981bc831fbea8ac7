#pragma once

#include "core/Lockable.h"

#include <map>

namespace tarn {

// Listings a connection has fetched, by directory. The bound is a fill
// limit, not an eviction policy: once full, new directories are not cached
// and the cached ones stay until removed or cleared. Every operation takes
// the cache's own lock; a connection takes it inside its own lock, never the
// other way round.
template <class Key, class Value> class CDataCache : public CLockable {
public:
    explicit CDataCache(int limit = 10) : limit_(limit) {}

    // Stores a copy of value under key unless the cache is full (then nothing
    // changes and the result is false). Returns whether key was present.
    bool Store(const Key& key, const Value& value) {
        LockGuard lock(*this);
        if (limit_ > 0 && static_cast<int>(entries_.size()) >= limit_)
            return false;
        const bool existed = entries_.erase(key) > 0;
        entries_.emplace(key, value);
        return existed;
    }

    void Remove(const Key& key) {
        LockGuard lock(*this);
        entries_.erase(key);
    }

    void Clear() {
        LockGuard lock(*this);
        entries_.clear();
    }

    // Copies the entry for key into out; false when there is none.
    bool Lookup(const Key& key, Value& out) const {
        LockGuard lock(*this);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return false;
        out = it->second;
        return true;
    }

    // 0 or less: no bound.
    void SetLimit(int limit) {
        LockGuard lock(*this);
        limit_ = limit;
    }
    int Limit() const {
        LockGuard lock(*this);
        return limit_;
    }
    std::size_t Size() const {
        LockGuard lock(*this);
        return entries_.size();
    }

private:
    std::map<Key, Value> entries_; // keys compare byte by byte; guarded by the lock
    int limit_;                    // guarded by the lock
};

} // namespace tarn
