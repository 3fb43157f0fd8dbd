#include "mgmt/StateCommands.h"

int PerfCommandHandler(int /*argc*/, char** /*argv*/, std::ostream& /*out*/)
{
    // No manager keeps performance accumulators yet: nothing to print or reset.
    return 0;
}
