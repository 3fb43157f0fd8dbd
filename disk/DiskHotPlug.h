#ifndef OVU_DISK_DISKHOTPLUG_H
#define OVU_DISK_DISKHOTPLUG_H

// The hot-plug monitor, as far as the disk manager reaches it so far: its
// start and stop. The monitor that reads the kernel's hot-plug messages does
// not exist yet, so nothing is ever found waiting at start.
class DiskHotPlug
{
public:
    // False when the kernel reported the array too hot before start-up.
    static bool Initialize() { return true; }
    static void Shutdown() {}
};

#endif
