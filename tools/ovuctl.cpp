// ovuctl: control of the disks of a (running) stand-in; see sim/ControlClient.h.
#include "sim/ControlClient.h"

#include <iostream>

int main(int argc, char** argv)
{
    return ovuctlMain(argc, argv, std::cout, std::cerr);
}
