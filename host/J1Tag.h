#ifndef OVU_HOST_J1TAG_H
#define OVU_HOST_J1TAG_H

// The host write journal's tags, as far as the J2 journal reaches them: after
// a spill has flushed the disks' write caches, tags that waited for that flush
// may go. No host write journal keeps tags yet, so there is nothing to free.

class J1Tag
{
public:
    static void FreeFlushedTags();
};

#endif
