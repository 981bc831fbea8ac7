#pragma once

// Intrusive, thread-safe reference counting for shared objects, and Ref<T>,
// the RAII pointer that holds one reference. Code never calls AddRef and
// Release in pairs by hand: it stores a Ref, and the Ref counts.

#include <atomic>
#include <cstdint>
#include <utility>

namespace tarn {

class XRefCounter {
public:
    XRefCounter() = default;
    XRefCounter(const XRefCounter&) = delete;
    XRefCounter& operator=(const XRefCounter&) = delete;

    // Adds a reference; returns the new count.
    virtual int AddRef() { return count.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Drops a reference; the last one destroys the object (through
    // LastReleased, on the calling thread unless a subclass says otherwise)
    // and returns 0.
    virtual int Release() {
        const int left = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left > 0)
            return left;
        LastReleased();
        return 0;
    }

    virtual int GetRefCount() const { return count.load(std::memory_order_relaxed); }

    virtual ~XRefCounter() = default;

protected:
    // Called once, when the last reference went. An object bound to one
    // thread may hand its deletion to that thread instead.
    virtual void LastReleased() { delete this; }

private:
    // The creator owns the first reference.
    std::atomic<std::int32_t> count{1};
};

// Holds one reference to a T derived from XRefCounter.
template <class T> class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}

    // Shares p: adds a reference of its own.
    explicit Ref(T* p) : p_(p) {
        if (p_)
            p_->AddRef();
    }

    // Takes over a reference the caller already owns (a new object's first).
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }

    Ref(const Ref& other) : Ref(other.p_) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <class U> Ref(const Ref<U>& other) : Ref(other.get()) {}
    template <class U> Ref(Ref<U>&& other) noexcept : p_(other.detach()) {}

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    ~Ref() { reset(); }

    void reset() {
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }
    friend bool operator==(const Ref& a, const T* b) { return a.p_ == b; }

private:
    template <class U> friend class Ref;
    // Gives the held reference to another Ref (moving conversion only).
    T* detach() { return std::exchange(p_, nullptr); }

    T* p_ = nullptr;
};

// Creates a T whose first reference the returned Ref holds.
template <class T, class... Args> Ref<T> makeRef(Args&&... args) {
    return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// A Ref that adds its own reference to an object the caller only borrows.
template <class T> Ref<T> share(T* p) {
    return Ref<T>(p);
}

} // namespace tarn
