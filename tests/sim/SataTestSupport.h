// A stand-in root with disk images in chosen slots, and small helpers to talk
// to the slot devices and the hot-plug queue.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

namespace satatest {

// Memory below 4 GiB for buffers whose address travels in 32 bits.
class LowBuffer
{
public:
    explicit LowBuffer(size_t bytes) : bytes_(bytes), p_(static_cast<unsigned char*>(ovuMemalign(512, bytes)))
    {
        if (p_)
            std::memset(p_, 0, bytes);
    }
    ~LowBuffer() { ovuFree(p_); }
    LowBuffer(const LowBuffer&) = delete;
    LowBuffer& operator=(const LowBuffer&) = delete;
    unsigned char* data() const { return p_; }
    size_t size() const { return bytes_; }
    uint32_t addr() const { return ovuAddr32(p_); }

private:
    size_t bytes_;
    unsigned char* p_;
};

class SataTest : public testsupport::SimRootTest
{
protected:
    static void SetUpTestSuite() { sataDriverInstall(); }

    // Puts blank images in the given (slot, bytes) and restarts the stand-in on them.
    void withDisks(std::initializer_list<std::pair<unsigned, uint64_t>> disks)
    {
        for (auto [slot, bytes] : disks) {
            std::string error;
            ASSERT_TRUE(sataCreateImage(rootPath(), slot, bytes, error)) << error;
        }
        restartSim(options());
        ASSERT_TRUE(SataDriver::instance().running());
    }

    // One drive command through the slot's device file; the ioctl's return.
    static int command(unsigned slot, void* block)
    {
        int fd = ovuOpen(SataDriver::deviceName(slot), OVU_O_RDWR);
        EXPECT_GE(fd, 0) << "open " << SataDriver::deviceName(slot);
        if (fd < 0)
            return ERROR;
        int rc = ovuIoctl(fd, SATA_DRIVE_COMMAND, block);
        ovuClose(fd);
        return rc;
    }

    static uint32_t simple(unsigned slot, uint32_t op, DriveCommandBlock* out = nullptr)
    {
        DriveCommandBlock b{};
        b.operation = op;
        b.result = 0xFFFF;   // must be overwritten
        EXPECT_EQ(command(slot, &b), OK);
        if (out)
            *out = b;
        return b.result;
    }

    static uint32_t transfer(unsigned slot, uint32_t op, uint64_t lba, std::initializer_list<std::pair<uint32_t, uint32_t>> entries,
                             uint32_t timeout = 20)
    {
        DriveCommandBlock b{};
        b.operation = op;
        setDriveBlockLba(b, lba);
        b.timeout = timeout;
        for (auto [sectors, address] : entries) {
            b.entries[b.entryCount].sectors = sectors;
            b.entries[b.entryCount].address = address;
            b.count += sectors;
            ++b.entryCount;
        }
        EXPECT_EQ(command(slot, &b), OK);
        return b.result;
    }

    static MSG_Q_ID hotPlugQueue()
    {
        MSG_Q_ID q = msgQOpen(SATA_HOTPLUG_QUEUE, 0, 0, 0, 0);
        EXPECT_NE(q, nullptr);
        return q;
    }

    // The next hot-plug message, or false when none is queued.
    static bool nextHotPlug(SataHotPlugMessage& m)
    {
        MSG_Q_ID q = hotPlugQueue();
        if (!q)
            return false;
        long n = msgQReceive(q, reinterpret_cast<char*>(&m), sizeof m, NO_WAIT);
        msgQClose(q);
        return n == long(sizeof m);
    }

    static void drainHotPlug()
    {
        SataHotPlugMessage m;
        while (nextHotPlug(m)) {
        }
    }
};

} // namespace satatest
