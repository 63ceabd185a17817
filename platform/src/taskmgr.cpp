// Task records as one JSON file each, replaced atomically.
#include "lumoplatform/TaskMgr.hpp"

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>

namespace {

// Stores the properties of a task as one JSON object in a file named by owner and id, and hands
// out Task objects through TaskMgr. Both names must pass IsNameComponent before they become a
// path; a refused one gives an empty path, which makes the Task invalid. A valid Task loads its
// record on construction and then works on the copy in props_. setProperty writes that copy back
// whole at once, or leaves it to endUpdate when beginUpdate has opened a batch.
bool IsNameComponent(const std::string &name)
{
    return !name.empty() && name.size() <= 128 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string RecordPath(const std::string &owner, const std::string &id)
{
    if (!IsNameComponent(owner) || !IsNameComponent(id))
        return std::string();
    return std::string(LUMO_TASK_DIR) + "/" + owner + "/" + id + ".json";
}

// The stored text, read without following a link and with a size cap. False when missing
// (missing set) or unreadable.
bool ReadRecord(const std::string &logical, std::string &text, bool &missing)
{
    missing = false;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test below then refuses it.
    int fd = open(lumo::RootPath(logical).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        VLIBCErrSet(missing ? VLIBC_ERR_NOT_FOUND : VLIBC_ERR_IO);
        return false;
    }
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { close(*f); });
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > LUMO_TASK_MAX_BYTES) {
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return false;
    }
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            VLIBCErrSet(VLIBC_ERR_IO);
            return false;
        }
        if (n == 0)
            return true;
        text.append(buf, static_cast<size_t>(n));
        // The size from fstat is not enough, as the file can grow while it is being read.
        if (text.size() > LUMO_TASK_MAX_BYTES) {
            VLIBCErrSet(VLIBC_ERR_FORMAT);
            return false;
        }
    }
}

bool ParseRecord(const std::string &text, Json::Value &props)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return false;
    }
    props = root;
    return true;
}

}  // namespace

namespace Ovra {

Task::Task(const std::string &owner, const std::string &id) : path_(RecordPath(owner, id))
{
    valid_ = !path_.empty();
    if (!valid_)
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
    else
        reload();
}

// props_ is emptied first, so a missing or malformed record leaves an empty object and gives
// false. Changes not yet written and an open batch are dropped.
bool Task::reload()
{
    props_ = Json::Value(Json::objectValue);
    inBatch_ = false;
    dirty_ = false;
    if (!valid_)
        return false;
    std::string text;
    bool missing = false;
    return ReadRecord(path_, text, missing) && ParseRecord(text, props_);
}

bool Task::exists() const
{
    struct stat st;
    return valid_ && lstat(lumo::RootPath(path_).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Task::remove()
{
    props_ = Json::Value(Json::objectValue);
    dirty_ = false;
    if (!valid_)
        return false;
    // A file that is already gone counts as removed.
    if (unlink(lumo::RootPath(path_).c_str()) != 0 && errno != ENOENT) {
        VLIBCErrSet(VLIBC_ERR_IO);
        return false;
    }
    return true;
}

bool Task::beginUpdate()
{
    if (!valid_)
        return false;
    inBatch_ = true;
    return true;
}

// A batch without changes writes nothing. A failed write leaves dirty_ set, so a later endUpdate
// tries again.
bool Task::endUpdate()
{
    if (!valid_)
        return false;
    inBatch_ = false;
    return !dirty_ || Write();
}

// Within a batch, true means only that the value is held in memory. Outside one the whole record
// is written on each call, and if that fails the new value still stays in props_.
bool Task::setProperty(const std::string &name, const Json::Value &value)
{
    if (!valid_)
        return false;
    props_[name] = value;
    dirty_ = true;
    return inBatch_ || Write();
}

// Nothing is converted: a number stored under the name gives the fallback, just as a missing name
// does.
std::string Task::getStringProperty(const std::string &name, const std::string &fallback) const
{
    const Json::Value *value = props_.find(name.data(), name.data() + name.size());
    if (value == nullptr || !value->isString())
        return fallback;
    return value->asString();
}

Json::Value Task::getProperty(const std::string &name) const
{
    const Json::Value *value = props_.find(name.data(), name.data() + name.size());
    return value ? *value : Json::Value();
}

bool Task::Write()
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string text = Json::writeString(builder, props_) + "\n";
    // This is the same cap as in ReadRecord, with the newline counted, so a record that was
    // written is not refused for its size when read back.
    if (text.size() > LUMO_TASK_MAX_BYTES) {
        VLIBCErrSet(VLIBC_ERR_BUFFER_TOO_SMALL);
        return false;
    }
    if (!lumo::AtomicWriteReal(lumo::RootPath(path_), text, 0644))
        return false;
    dirty_ = false;
    return true;
}

TaskMgr::TaskMgr(const std::string &owner) : owner_(owner) {}

// Gives null for a bad name, a missing record or lack of memory. release() passes ownership to the
// caller, who must delete the Task.
Task *TaskMgr::getTask(const std::string &id)
{
    std::unique_ptr<Task> task(new (std::nothrow) Task(owner_, id));
    if (!task || !task->isValid() || !task->exists())
        return nullptr;
    return task.release();
}

Task *TaskMgr::createTask(const std::string &id)
{
    std::unique_ptr<Task> task(new (std::nothrow) Task(owner_, id));
    if (!task || !task->isValid())
        return nullptr;
    // An existing record is kept as it is. A new one is written as "{}" and a newline, so that
    // getTask finds it from then on.
    if (!task->exists() && !task->Write())
        return nullptr;
    return task.release();
}

}  // namespace Ovra
