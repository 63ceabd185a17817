/*
 * Opens, clears and reads the detectors' task records, all under one owner, so that what a
 * detector stores through OpenDetectorTask can be read back later by DetectorTaskText with the
 * same id.
 */
#include "DetectorTask.hpp"

namespace lumo {

const char *const kDetectorTaskOwner = "@system";

std::unique_ptr<Ovra::Task> OpenDetectorTask(const char *id)
{
    Ovra::TaskMgr manager(kDetectorTaskOwner);
    std::unique_ptr<Ovra::Task> task(manager.getTask(id));
    if (!task)
        task.reset(manager.createTask(id));
    return task;
}

bool ClearDetectorTask(const char *id)
{
    std::unique_ptr<Ovra::Task> task = OpenDetectorTask(id);
    if (!task)
        return false;
    task->remove();
    task->endUpdate();
    return true;
}

std::string DetectorTaskText(const char *id, const std::string &name)
{
    Ovra::Task task(kDetectorTaskOwner, id);
    task.reload();
    return task.getStringProperty(name, "");
}

}  // namespace lumo
