#include "cat/catlookuptable/LunDelete.h"

#include <ostream>

LunDelete* LunDelete::GetInstance()
{
    static LunDelete instance;
    return &instance;
}

std::ostream& LunDelete::Dump(std::ostream& out, bool)
{
    out << "NOT INITIALISED, NO STATE" << std::endl;
    return out;
}
