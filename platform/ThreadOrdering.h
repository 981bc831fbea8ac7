#pragma once

// ThreadSanitizer sees the ordering that std::mutex, std::atomic and thread
// creation give, but not the ordering inside Qt from the distribution, which
// is not built with it: an event posted to another thread is ordered after
// everything the poster did, through locks the sanitizer cannot see. Where
// Tarn hands data to another thread through Qt, it names that ordering:
// handOver(token) after the data is written and before the hand-over,
// takeOver(token) on the receiving thread before the data is read. The token
// is the address of what travels (the event). Outside ThreadSanitizer builds
// both do nothing.

#if defined(__SANITIZE_THREAD__)
#define TARN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARN_THREAD_SANITIZER 1
#endif
#endif

#ifdef TARN_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tarn {

inline void handOver([[maybe_unused]] const void* token) {
#ifdef TARN_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void takeOver([[maybe_unused]] const void* token) {
#ifdef TARN_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(token));
#endif
}

} // namespace tarn
