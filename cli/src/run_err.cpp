/*
 * Turns an errno value into a RunErr carrying strerror's text.
 */
#include "run_err.h"

#include <cstring>

namespace twick {

RunErr RunErr::from_errno(std::string code, int err) { return RunErr(std::move(code), std::strerror(err)); }

}  // namespace twick
