// A mutex whose rules the compiler checks, a scoped lock on it, and the lock annotations.
//
// Mutex is std::mutex as a capability of clang's thread-safety analysis (-Wthread-safety);
// MutexLock holds it and can wait on a condition variable. The annotations are those that Abseil
// and Chromium use, without effect for compilers other than clang.
//
// A field declared GUARDED_BY(m) may be read or written only where `m` is held; a function
// declared REQUIRES(m) may be called only with `m` held, one declared EXCLUDES(m) only without.
// The analysis runs in the build with VELMAROD_THREAD_SAFETY=ON (clang, scripts/test.sh).
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELMAROD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMAROD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELMAROD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELMAROD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELMAROD_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) VELMAROD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMAROD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELMAROD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMAROD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For the few places whose safety the analysis cannot see; each says why it holds.
#define NO_THREAD_SAFETY_ANALYSIS VELMAROD_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex, known to the analysis. Taken with a MutexLock.
class CAPABILITY("mutex") Mutex {
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds `mutex` from its making to its end, but between Unlock() and Lock().
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

    // Waits until `changed` is notified (or wakes without a cause: callers wait in a loop on what
    // they wait for). The mutex is let go while waiting and held again on return.
    void Wait(std::condition_variable& changed) { changed.wait(lock_); }

private:
    std::unique_lock<std::mutex> lock_;
};
