#include "host/J1Tag.h"

J1Tag* J1Tag::GetInstance()
{
    static J1Tag instance;
    return &instance;
}

void J1Tag::FreeFlushedTags() {}
