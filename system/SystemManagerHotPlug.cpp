// The system manager's side of hot plug: the membership changes the pack
// manager reports.

#include "system/SystemManager.h"
#include "system/SystemPowerSteps.h"

#include <string>

#include "system/DiskUtilizationDaemon.h"
#include "system/SystemPolicy.h"
#include "zone/LayoutManager.h"

namespace {

using powersteps::post;
using powersteps::smTrace;

// The arguments come as logical disk, then slot, but the text names the slot first: ("add", 3, 1)
// gives "SM: add physical disk 1 (logical disk 3)".
std::string membership(const char* what, uint16_t ld, uint16_t slot)
{
    return std::string("SM: ") + what + " physical disk " + std::to_string(slot) + " (logical disk " +
           std::to_string(ld) + ")";
}

} // namespace

// The policy and the text go by slot, the layout manager by logical disk number, so the two
// arguments must not be swapped.
void SystemManager::AddDisk(uint16_t ld, uint16_t slot)
{
    smTrace("SM: AddDisk");
    post(membership("add", ld, slot));
    DiskUtilizationDaemon::GetInstance()->PostEventCapacity();
    LayoutManager::GetInstance()->InitiateAddDisk(ld);
    SystemPolicy::GetInstance()->DiskMounted(slot);
}

// Here the policy hears of the change before the layout manager starts its work; on an add it
// hears last.
void SystemManager::RemoveDisk(uint16_t ld, uint16_t slot)
{
    SystemPolicy::GetInstance()->RemoveDisk(slot);
    post(membership("remove", ld, slot));
    DiskUtilizationDaemon::GetInstance()->PostEventCapacity();
    LayoutManager::GetInstance()->InitiateRemoveDisk(ld);
}

// The layout work is the same as for a removal; only the policy's call and the posted word differ.
void SystemManager::ExpungeDisk(uint16_t ld, uint16_t slot)
{
    SystemPolicy::GetInstance()->ExpungeDisk(slot);
    post(membership("expunge", ld, slot));
    DiskUtilizationDaemon::GetInstance()->PostEventCapacity();
    LayoutManager::GetInstance()->InitiateRemoveDisk(ld);
}
