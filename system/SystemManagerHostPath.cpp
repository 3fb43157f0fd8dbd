// The host I/O path's place in the start-up and the pack load: the J1 tags,
// the top end, the write journal and the dispatcher's threads.

#include <ostream>

#include "host/Dispatcher.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/USBHostRequest.h"
#include "host/WriteJournal.h"
#include "system/SystemManager.h"
#include "util/Trace.h"

void SystemManager::createHostRequestPool()
{
    ObjectPool<USBHostRequest>::CreatePool(USBHostRequest::POOL_ENTRIES, nullptr);
}

void SystemManager::startHostPath()
{
    // In this order: the dispatcher's constructor looks the J1 up.
    Dispatcher::GetInstance();
    J1Tag::GetInstance();
    TopEnd::GetInstance();
    WriteJournal::GetInstance();
}

void SystemManager::drainHostWrites()
{
    if (packLoaded.load() && J1Tag::GetInstance()->mLoaded)
        J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::Standby);
}
