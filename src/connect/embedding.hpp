// What the channel needs from the program around it, so that the transport itself has no
// Python in it: a test or a fuzzer can drive a Channel with an embedding of its own.
//
// The embedding has one lock (the interpreter's GIL under Python) that callers hold when
// they call the channel; the channel lets go of it whenever it blocks and takes it back for
// the embedding's own calls, which all happen with the lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace tandril::connect {

class Embedding {
public:
    virtual ~Embedding() = default;

    // Storage for one received payload of `n` bytes, written through `data`; `handle` is
    // what the channel hands out or gives back to free_payload(). Null handle: out of memory.
    // `writable`: the receiver may change the payload in place (it is its own).
    struct Buffer {
        void* handle = nullptr;
        char* data = nullptr;
    };
    virtual Buffer new_payload(std::uint64_t n, bool writable) = 0;
    virtual void free_payload(void* handle) noexcept = 0;
    // A reply read into a buffer that its requester lent (Channel::open_request): the first
    // `n` bytes of `lent` as a handle of their own, which the channel hands out and gives
    // back to free_payload(). Null: out of memory. Embeddings that lend no buffers never
    // see a call.
    virtual void* lent_payload(void* lent, std::uint64_t n) {
        (void)lent;
        (void)n;
        return nullptr;
    }

    // Lets go of the lock and returns what relock() needs to take it back. relock() may end
    // the calling thread by unwinding it (a daemon thread at interpreter exit).
    virtual void* unlock() noexcept = 0;
    virtual void relock(void* token) = 0;
    // Whether this thread holds the lock; safe to ask without it.
    virtual bool holds_lock() const noexcept = 0;
    // Whether the process is shutting down, so that other threads may be frozen for good.
    virtual bool finalizing() const noexcept = 0;

    // Signal handlers run on the main thread only; signal_raised() (with the lock) runs the
    // pending ones and says whether one raised, its exception then being set.
    virtual bool is_main_thread() const noexcept = 0;
    virtual bool signal_raised() = 0;

    // One line for the user (a server reports a connection it refused).
    virtual void report(const std::string& line) = 0;
};

// The embedding's lock let go for this object's lifetime, and lent back for short calls.
//
// The destructor may not be noexcept: when the interpreter shuts down while a daemon thread
// waits for the lock, taking it ends the thread with a forced unwind that must travel
// through this frame.
class Unlocked {
public:
    explicit Unlocked(Embedding& e) noexcept : e_(e), token_(e.unlock()) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() noexcept(false) {
        if (token_) e_.relock(std::exchange(token_, nullptr));
    }

    // Runs f() with the lock held, then lets go of it again.
    template <typename F>
    auto locked(F&& f) {
        e_.relock(std::exchange(token_, nullptr));
        struct Again {
            Unlocked& u;
            // f() may lose the lock to a forced unwind; there is nothing to let go of then.
            ~Again() {
                if (u.e_.holds_lock()) u.token_ = u.e_.unlock();
            }
        } again{*this};
        return f();
    }

    // True when a signal handler raised; looks only on the main thread, where they run.
    bool signalled() {
        return e_.is_main_thread() && locked([&] { return e_.signal_raised(); });
    }

    Embedding& embedding() const noexcept { return e_; }

private:
    Embedding& e_;
    void* token_;
};

}  // namespace tandril::connect
