#include "host/HRManager.h"

#include "host/HostTransport.h"

HRManager* HRManager::GetInstance()
{
    static HRManager instance;
    return &instance;
}

StatusCode HRManager::getSerialNumber(char* buffer, int size)
{
    return USBTransport::GetInstance()->getSerialNum(buffer, size);
}

StatusCode HRManager::getBattBootState(bool& state)
{
    return USBTransport::GetInstance()->getBattBootState(state);
}
