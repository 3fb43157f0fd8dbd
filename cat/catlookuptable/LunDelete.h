#ifndef OVU_CAT_CATLOOKUPTABLE_LUNDELETE_H
#define OVU_CAT_CATLOOKUPTABLE_LUNDELETE_H

// Deleted-LUN state, as far as the lookup table's load, unload and dump reach
// it. No LUN can be deleted yet, so there is no record to read and no state to
// show.

#include <iosfwd>

class LunDelete
{
public:
    static LunDelete* GetInstance();

    LunDelete(const LunDelete&) = delete;
    LunDelete& operator=(const LunDelete&) = delete;

    void LoadDiskPack() {}
    void UnloadDiskPack() {}
    // Prints "NOT INITIALISED, NO STATE" while nothing is loaded.
    std::ostream& Dump(std::ostream& out, bool verbose = false);

private:
    LunDelete() = default;
    ~LunDelete() = default;
};

#endif
