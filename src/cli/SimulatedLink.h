#ifndef ZELMPROG_SIMULATEDLINK_H
#define ZELMPROG_SIMULATEDLINK_H

#include <memory>
#include <string>

#include "Link.h"

// sim:CHIP: the simulated adapter in this process, no pseudo-terminal.
// Null with `error` set when it cannot start.
std::shared_ptr<Link> openSimulatedLink(const std::string& chip, std::string& error);

#endif
