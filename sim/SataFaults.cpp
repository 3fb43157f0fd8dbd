/*
 * Keeps a locked list of faults for one disk slot and decides from it how each command is
 * disturbed. A fault passes the checks of add, then onCommand matches it against commands and uses
 * up its firings, while corruption is applied separately to a buffer that has already been read.
 * The atomic flag active_ follows whether the list holds anything and changes only under the lock,
 * so the query and command paths can leave early without locking. The text helpers turn a fault
 * into a one-line description.
 */
#include "sim/SataFaults.h"

#include "sim/SataDefs.h"

#include <algorithm>

namespace {

// Ranges are half open, so neighbours do not overlap: 100+8 ends at 108 and touches 107+1 (107 <
// 108) but not 108+4 (108 < 108 fails). An empty range overlaps nothing.
bool overlaps(uint64_t aStart, uint64_t aCount, uint64_t bStart, uint64_t bCount)
{
    if (aCount == 0 || bCount == 0)
        return false;
    uint64_t aEnd = aStart + aCount;   // callers bound both ranges below 2^49
    uint64_t bEnd = bStart + bCount;
    return aStart < bEnd && bStart < aEnd;
}

// Advances the caller's state x and returns a mixed word, so repeated calls on one x give a
// repeatable sequence. The arithmetic wraps modulo 2^64, which unsigned types allow.
uint64_t splitmix(uint64_t& x)
{
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

const char* opName(uint32_t op)
{
    switch (op) {
    case SATA_OP_SIZE: return "size";
    case SATA_OP_USAGE_BITMAP: return "usage";
    case SATA_OP_PRESENCE: return "presence";
    case SATA_OP_RESET: return "reset";
    case SATA_OP_IDENTIFY: return "identify";
    case SATA_OP_FLUSH: return "flush";
    case SATA_OP_READ: return "read";
    case SATA_OP_WRITE: return "write";
    case SATA_OP_IDLE: return "idle";
    case SATA_OP_STANDBY: return "standby";
    case SATA_OP_SMART_OPS: return "smart";
    case SATA_OP_SMART_STATUS: return "smartstatus";
    case SATA_OP_SMART_ATTRIBUTES: return "smartattributes";
    case SATA_OP_SLOT_POWER: return "power";
    case SATA_OP_PROBE: return "probe";
    case SATA_OP_CONFIG: return "config";
    default: return nullptr;
    }
}

std::string repeatText(int64_t remaining)
{
    if (remaining == SataFault::ALWAYS)
        return "always";
    if (remaining == 1)
        return "once";
    return "times " + std::to_string(remaining);
}

std::string scopeText(const SataFault& f)
{
    std::string s;
    if (f.op) {
        const char* n = opName(f.op);
        // A code without a name is shown as its number. The temporary string behind c_str() lives
        // until the end of the full expression, so the pointer is still valid when it is copied.
        s += std::string(" op ") + (n ? n : std::to_string(f.op).c_str());
    }
    if (f.hasRange)
        s += " lba " + std::to_string(f.lba) + "+" + std::to_string(f.count);
    return s;
}

} // namespace

std::string describeSataFault(const SataFault& f)
{
    switch (f.kind) {
    case SataFault::Result:
        return "result " + std::to_string(f.result) + scopeText(f) + " " + repeatText(f.remaining);
    case SataFault::Delay:
        return "delay " + std::to_string(f.delayMs) + "ms" + scopeText(f) + " " + repeatText(f.remaining);
    case SataFault::Dead:
        return "dead";
    case SataFault::Corrupt:
        return "corrupt lba " + std::to_string(f.lba) + "+" + std::to_string(f.count) + " seed " +
               std::to_string(f.seed);
    }
    return "?";
}

bool SataFaultSet::add(const SataFault& f, std::string& error)
{
    // Zero must be refused: the first firing would count it down to -1, which is ALWAYS, and the
    // fault would never run out.
    if ((f.kind == SataFault::Result || f.kind == SataFault::Delay) && f.remaining == 0) {
        error = "a fault must fire at least once";
        return false;
    }
    // Zero is how a Decision says that no result fault matched, so it cannot also be a fault's
    // result.
    if (f.kind == SataFault::Result && (f.result == 0 || f.result > 0xFFFF)) {
        error = "a result fault needs a nonzero driver result";
        return false;
    }
    if ((f.kind == SataFault::Corrupt || f.hasRange) && f.count == 0) {
        error = "a fault range must hold at least one sector";
        return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    if (faults_.size() >= MAX_FAULTS) {
        error = "a slot holds at most 16 faults; clear some first";
        return false;
    }
    faults_.push_back(f);
    active_.store(true, std::memory_order_release);
    return true;
}

void SataFaultSet::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    faults_.clear();
    active_.store(false, std::memory_order_release);
}

bool SataFaultSet::empty() const
{
    if (!active())
        return true;
    std::lock_guard<std::mutex> g(lock_);
    return faults_.empty();
}

bool SataFaultSet::dead() const
{
    if (!active())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    return std::any_of(faults_.begin(), faults_.end(), [](const SataFault& f) { return f.kind == SataFault::Dead; });
}

std::vector<SataFault> SataFaultSet::list() const
{
    std::lock_guard<std::mutex> g(lock_);
    return faults_;
}

// Walks the faults in the order they were added and gathers their effects in one Decision. Corrupt
// faults play no part here, and a Dead fault sets its flag without being used up.
SataFaultSet::Decision SataFaultSet::onCommand(uint32_t op, bool driveOp, bool transfer, uint64_t lba,
                                               uint64_t sectors)
{
    Decision d;
    if (!active())
        return d;
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = faults_.begin(); it != faults_.end();) {
        SataFault& f = *it;
        bool fired = false;
        if (f.kind == SataFault::Dead) {
            d.dead = true;
        } else if (f.kind == SataFault::Result || f.kind == SataFault::Delay) {
            // Operation 0 needs driveOp, while a named operation matches by its code alone. A
            // fault with a range skips commands that are not transfers, even when the operation
            // fits.
            bool match = (f.op == 0 ? driveOp : f.op == op) &&
                         (!f.hasRange || (transfer && overlaps(lba, sectors, f.lba, f.count)));
            // The first matching result fault wins; delays add up.
            if (match && (f.kind == SataFault::Delay || d.result == 0)) {
                if (f.kind == SataFault::Result)
                    d.result = f.result;
                else
                    d.delayMs += f.delayMs;
                fired = true;
            }
        }
        if (fired && f.remaining != SataFault::ALWAYS && --f.remaining == 0) {
            // erase returns the following element, so the loop must go on without the increment
            // below.
            it = faults_.erase(it);
            continue;
        }
        ++it;
    }
    if (faults_.empty())
        active_.store(false, std::memory_order_release);
    return d;
}

bool SataFaultSet::anyCorruption(uint64_t lba, uint64_t sectors) const
{
    if (!active())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    return std::any_of(faults_.begin(), faults_.end(), [&](const SataFault& f) {
        return f.kind == SataFault::Corrupt && overlaps(lba, sectors, f.lba, f.count);
    });
}

// Changes the buffer by XOR and leaves the image alone, so clearing the faults brings the true
// data back.
void SataFaultSet::corruptRead(uint64_t lba, unsigned char* buf, uint64_t sectors) const
{
    if (!active())
        return;
    std::lock_guard<std::mutex> g(lock_);
    for (const SataFault& f : faults_) {
        if (f.kind != SataFault::Corrupt || !overlaps(lba, sectors, f.lba, f.count))
            continue;
        // Clips the fault to the sectors read. A read of 96+8 against a fault on 100+8 garbles
        // sectors 100 to 103, starting 4 sectors into buf.
        uint64_t from = std::max(lba, f.lba);
        uint64_t to = std::min(lba + sectors, f.lba + f.count);
        for (uint64_t s = from; s < to; ++s) {
            // The same sector always reads back the same garbage for one seed.
            uint64_t x = f.seed * 0x100000001B3ull ^ s;
            unsigned char* p = buf + (s - lba) * SATA_SECTOR_BYTES;
            for (uint32_t i = 0; i < SATA_SECTOR_BYTES; i += 8) {
                // The set low bit always flips a bit in the first byte of the group.
                uint64_t r = splitmix(x) | 1;   // never leaves a byte group unchanged
                for (unsigned k = 0; k < 8; ++k)
                    p[i + k] ^= static_cast<unsigned char>(r >> (8 * k));
            }
        }
    }
}
