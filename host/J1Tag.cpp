#include "host/J1Tag.h"

void J1Tag::FreeFlushedTags() {}
