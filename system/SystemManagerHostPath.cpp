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

bool SystemManager::loadHostJournal()
{
    if (J1Tag::GetInstance()->LoadDiskPack() != StatusCode::Success) {
        coutTrace << "J1Tag LoadDiskPack failed" << std::endl;
        return false;
    }
    bootCheckpoint("J1Tag LoadDiskPack passed", false);
    // Nothing is replayed yet: the journal buffers and the safe buffers are
    // made ready, and the shared allocator formatted.
    WriteJournal* journal = WriteJournal::GetInstance();
    coutTrace << "WriteJournal LoadDiskPack called" << std::endl;
    if (journal->LoadDiskPack() != StatusCode::Success) {
        coutTrace << "WriteJournal LoadDiskPack failed" << std::endl;
        return false;
    }
    bootCheckpoint("WriteJournal LoadDiskPack passed", false);
    if (journal->LoadDiskPack2() != StatusCode::Success) {
        coutTrace << "WriteJournal LoadDiskPack2 failed" << std::endl;
        return false;
    }
    return true;
}

void SystemManager::loadHostPath()
{
    // Their results are not tested.
    TopEnd::GetInstance()->LoadDiskPack();
    Dispatcher::GetInstance()->LoadDiskPack();
    // A pack that is not full starts asynchronous, as the utilisation
    // daemon's slow-mode check would leave it.
    TopEnd::GetInstance()->clearOneAtATime();
}

void SystemManager::drainHostWrites()
{
    if (packLoaded.load() && J1Tag::GetInstance()->mLoaded)
        J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::Standby);
}
