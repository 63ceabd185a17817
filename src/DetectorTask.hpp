// The task records through which the detectors publish their findings.
#ifndef LUMOPORTMAP_SRC_DETECTORTASK_HPP
#define LUMOPORTMAP_SRC_DETECTORTASK_HPP

#include "lumoplatform/TaskMgr.hpp"

#include <memory>
#include <string>

namespace lumo {

extern const char *const kDetectorTaskOwner;  // "@system"

// The detector's task, created when absent; null when it can be neither got nor created.
std::unique_ptr<Ovra::Task> OpenDetectorTask(const char *id);
// Empties the previous result: the stored record goes. False when there is no task to clear.
bool ClearDetectorTask(const char *id);
// A text property of the last completed result ("" when absent).
std::string DetectorTaskText(const char *id, const std::string &name);

}  // namespace lumo

#endif
