#include "cat/ClusterManager.h"

StatusCode ClusterManager::LoadDiskPack() { return StatusCode::Success; }
StatusCode ClusterManager::UnloadDiskPack() { return StatusCode::Success; }
StatusCode ClusterManager::CreateCMThread() { return StatusCode::Success; }
void ClusterManager::ClusterManagerThread(void*) {}
void ClusterManager::ClusterManagerLoop() {}
void ClusterManager::ScanAllClusterBitmaps(bool, bool) {}
void ClusterManager::AddNewZone(IOTracker&) {}
