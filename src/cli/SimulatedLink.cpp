/*
 * Opens no link: returns null with the reason in `error`.
 */
#include "SimulatedLink.h"

std::shared_ptr<Link> openSimulatedLink(const std::string& chip, std::string& error) {
  error = "The simulated adapter sim:" + chip + " is not available in this build";
  return nullptr;
}
