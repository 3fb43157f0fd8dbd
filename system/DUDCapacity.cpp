// The capacity meter and the host's view of the capacity, as far as the
// daemon needs them to run: the meter follows the array's own figure.

#include <ostream>

#include "sim/PanelDefs.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"

void DiskUtilizationDaemon::writeCapacityMeter(uint32_t fill, bool force)
{
    if (!mManageCapacityLEDs.load() && !force)
        return;
    const uint32_t value = SystemManager::GetInstance()->getNightMode() ? 0 : fill / 100;
    const int fd = mRegisterFd.load();
    if (fd >= 0)
        ovuIoctl(fd, OVU_IOCTL_CAP_METER, static_cast<intptr_t>(value));
}

void DiskUtilizationDaemon::SetUsedCapacityHost(uint64_t) {}
void DiskUtilizationDaemon::displayArrayCapacity() {}
void DiskUtilizationDaemon::StopManagingCapacityLEDs() {}
std::ostream& DiskUtilizationDaemon::Dump(std::ostream& os, bool)
{
    return os;
}
