// Faults of one stand-in disk slot: a driver result for an operation or an LBA
// range (once, n times, always), a delay, a dead disk, and silent corruption
// of a range on read. One set per slot; safe to use from several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct SataFault
{
    enum Kind { Result, Delay, Dead, Corrupt };
    static constexpr int64_t ALWAYS = -1;

    Kind kind = Result;
    uint32_t op = 0;            // operation code it applies to; 0 = any (Result, Delay)
    bool hasRange = false;      // restricts Result/Delay to transfers touching the range
    uint64_t lba = 0;           // range start (Corrupt, or with hasRange)
    uint64_t count = 0;         // range length in sectors
    uint32_t result = 0;        // driver result code (Result)
    uint32_t delayMs = 0;       // (Delay)
    int64_t remaining = ALWAYS; // firings left (Result, Delay); ALWAYS for no limit
    uint64_t seed = 1;          // corruption pattern (Corrupt)
};

// "result 2 op read lba 100+8 times 3", "delay 50ms always", "dead", ...
std::string describeSataFault(const SataFault& f);

class SataFaultSet
{
public:
    static constexpr size_t MAX_FAULTS = 16;

    // What the faults decide for one command. The caller sleeps delayMs and
    // then answers `result` when it is not 0 (a dead disk answers
    // SATA_ACCESS_TIMEOUT to every drive command).
    struct Decision
    {
        uint32_t result = 0;
        uint32_t delayMs = 0;
        bool dead = false;
    };

    bool add(const SataFault& f, std::string& error);
    void clear();
    bool empty() const;
    // False while the set holds no fault: a command then needs no lock here.
    bool active() const { return active_.load(std::memory_order_acquire); }
    bool dead() const;
    std::vector<SataFault> list() const;

    // Matches the command (its operation and, for transfers, its LBA range)
    // and counts down the faults that fire. Faults for "any" operation match
    // only commands that reach the drive (driveOp).
    Decision onCommand(uint32_t op, bool driveOp, bool transfer, uint64_t lba, uint64_t sectors);

    // Garbles, in place, the sectors of a read buffer that lie in a corrupt
    // range; `lba` is the sector at buf[0].
    void corruptRead(uint64_t lba, unsigned char* buf, uint64_t sectors) const;
    bool anyCorruption(uint64_t lba, uint64_t sectors) const;

private:
    mutable std::mutex lock_;
    std::vector<SataFault> faults_;
    std::atomic<bool> active_{false};   // !faults_.empty(), written under lock_
};
