// Body bytes held in memory, counted twice: one total for the process, which new chat requests
// are checked against, and one ledger per HTTP/2 connection of what its client has not read yet,
// which back-end reads and streamed answers wait on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvell::net {

// The process's total of body bytes held: request bodies from their arrival until their handler
// is done with them, answers from the handler's return until the client's connection takes them,
// whole back-end answers while they are read. Each thread adds to a counter of its own on a cache
// line of its own; the total is their sum, taken only when someone asks for it.
class HeldBodies {
public:
    static void add(std::size_t bytes);
    static void remove(std::size_t bytes);
    static std::uint64_t total();

    // A quarter of physical memory, at most 1 GiB, unless a test has set another.
    static std::uint64_t budget();
    static bool over_budget() { return total() >= budget(); }
    // Test hook: 0 restores the default.
    static void set_budget_for_testing(std::uint64_t bytes);
};

// A quarter of the machine's physical memory, at most 1 GiB (1 GiB when it cannot be found).
std::uint64_t default_held_budget();

// Bytes of the process's total held by one owner; what is left is given back when it goes.
class HeldCharge {
public:
    HeldCharge() = default;
    explicit HeldCharge(std::size_t bytes) { add(bytes); }
    HeldCharge(HeldCharge&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
    HeldCharge& operator=(HeldCharge&& other) noexcept;
    ~HeldCharge() { clear(); }

    void add(std::size_t bytes);
    void remove(std::size_t bytes);  // at most what is held
    void clear() { remove(bytes_); }
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_ = 0;
};

class WholeRead;

// What one connection holds for its client across its streams: answer bytes queued until the
// protocol takes them for the client's windows, and whole back-end answers being read for its
// requests (an answer is read whole before anything of it is sent). Everything in it is also in
// the process's total. Used only on the connection's worker.
class AnswerLedger {
public:
    explicit AnswerLedger(std::size_t budget) : budget_(budget) {}
    AnswerLedger(const AnswerLedger&) = delete;
    AnswerLedger& operator=(const AnswerLedger&) = delete;
    ~AnswerLedger();

    std::size_t budget() const { return budget_; }
    std::size_t queued() const { return queued_; }
    std::size_t held() const { return queued_ + reading_; }
    bool over_budget() const { return held() >= budget_; }

    void queue(std::size_t bytes);
    void unqueue(std::size_t bytes);  // at most what is queued

    // Suspends until bytes have left the ledger or a read has ended; false when the awaiting
    // operation was cancelled (its client has gone). Callers look at their condition again.
    boost::asio::awaitable<bool> wait_for_change();

private:
    friend class WholeRead;
    void notify_waiters();

    const std::size_t budget_;
    std::size_t queued_ = 0;
    std::size_t reading_ = 0;
    HeldCharge queued_charge_;
    // Reads in flight, oldest first.
    WholeRead* oldest_ = nullptr;
    WholeRead* newest_ = nullptr;
    std::vector<boost::asio::steady_timer*> waiters_;
};

// One whole read of a back-end answer: what it has read is held, for its connection's ledger
// when it has one and for the process, until the read ends.
class WholeRead {
public:
    explicit WholeRead(AnswerLedger* ledger);
    WholeRead(const WholeRead&) = delete;
    WholeRead& operator=(const WholeRead&) = delete;
    ~WholeRead();

    void charge(std::size_t bytes);

    // Whether the read may take more now: it has no ledger, the ledger is under its budget, or it
    // is the oldest read in flight and nothing is queued for the client. The last keeps one
    // answer larger than the budget going, so that reads never wait on each other for ever.
    bool may_take() const;
    // Waits until may_take(); false when the awaiting operation was cancelled first.
    boost::asio::awaitable<bool> wait_for_room();

private:
    friend class AnswerLedger;
    AnswerLedger* ledger_;
    HeldCharge charge_;
    WholeRead* older_ = nullptr;
    WholeRead* newer_ = nullptr;
};

}  // namespace quorvell::net
