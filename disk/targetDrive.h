// The drive command interface: the only code that talks to the kernel's SATA
// driver. Plain functions over a slot number (0 to 4); every drive operation
// is one ioctl(fd, 0x28, block) on the slot's device file. Also the map from
// slots to device files and to the driver's (adapter, drive) numbering, and
// the connection to the kernel's hot-plug queue "/PNPMQ0".
//
// Results: "0 or -1" functions answer 0 when the driver result is 0 and -1
// otherwise; "raw" ones answer the driver result itself. A slot outside 0 to 4,
// a device that cannot be opened, or an ioctl the kernel refuses makes an
// operation answer -1 (0 for the size, the usage bitmap and the controller
// configuration) without any command reaching a drive.
#ifndef OVU_DISK_TARGETDRIVE_H
#define OVU_DISK_TARGETDRIVE_H

#include <atomic>
#include <cstdint>

#include "include/ObjectPool.h"
#include "sim/SataDefs.h"
#include "sim/platform.h"

constexpr uint16_t TARGET_MAX_DRIVES = 5;

// One entry of the device map per slot.
struct SataDeviceMapEntry
{
    uint32_t slot;                 // the entry's own index
    std::atomic<int32_t> handle;   // open device file, -1 when not open
    int32_t adapterId;             // -1 until configured
    int32_t driveId;               // -1 until configured
    char deviceName[8];            // "/sataAD"
};

extern SataDeviceMapEntry sata_device_map[TARGET_MAX_DRIVES];
extern std::atomic<int32_t> targetNumberOfDrives;
extern std::atomic<int32_t> targetNumberOfAdapters;

typedef void (*HotPlugCallback)();
extern std::atomic<MSG_Q_ID> HotPlugMsgQueue;     // null when not open
extern std::atomic<HotPlugCallback> hplugcallback;

// The pool object in which the disk manager builds one transfer's
// scatter-gather list: the pool's word, then the block handed to the driver.
struct DiskSGL : public ObjectPool<DiskSGL>
{
    DriveCommandBlock block;
};

// Slot map and controller.
int InitDrives();
int GetControllerConfig();
int MapToDriveNumber(uint16_t adapterId, uint16_t driveId, uint16_t* slot);
int CheckDriveValid(uint16_t slot);
int OpenDrive(uint16_t slot);
int CloseDrive(uint16_t slot);
uint32_t GetDriveUsageBitmap();
int probeAllDisks();

// Drive operations.
int ResetDrive(uint16_t slot);
uint64_t GetDriveSize(uint16_t slot);
int CheckDrivePresent(uint16_t slot);
int GetIdentityOfDrive(uint16_t slot, char model[40], char revision[8], char serial[20], uint32_t timeout);
int GetDriveFeatures(uint16_t slot, uint16_t* w82, uint16_t* w83, uint16_t* w84, uint16_t* w85, uint16_t* w86,
                     uint16_t* w87, uint32_t timeout);
int FlushDriveWriteCache(uint16_t slot, uint32_t timeout);
int ReadDrive(uint16_t slot, void* buffer, uint64_t lba, uint32_t sectors, uint32_t timeout);
int ReadSGLDrive(uint16_t slot, DriveCommandBlock* block, uint64_t lba, uint32_t sectors, uint32_t timeout);
int WriteSGLDrive(uint16_t slot, DriveCommandBlock* block, uint64_t lba, uint32_t sectors, uint32_t timeout);
int WriteDrive(uint16_t slot, void* buffer, uint64_t lba, uint32_t sectors, uint32_t timeout);
int SetDrivePowerMode(uint16_t slot, uint32_t mode);
int SetSMARTOps(uint16_t slot, uint32_t subOperation);
int ReadSMARTStatus(uint16_t slot);
int ReadSMARTAttributes(uint16_t slot, uint8_t* buffer);
int SlotPowerSwitch(uint16_t slot, uint32_t on);

// Hot-plug connection.
int SetupHotPlug(HotPlugCallback callback);
int ShutdownHotPlug();
void mvCheckHotPlug(uint32_t message[3]);

#endif
