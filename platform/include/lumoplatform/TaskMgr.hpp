// Task manager of the device platform: named task records with JSON properties, shared between
// processes. Each task is one JSON file, LUMO_TASK_DIR/OWNER/ID.json under the root prefix,
// replaced whole and atomically, so a reader in another process sees the record of one
// completed write: property writes made between beginUpdate and endUpdate appear together at
// endUpdate, and a task object destroyed inside a batch drops that batch.
//
// Owners and identifiers are single file-name components: not empty, not "." or "..", without
// "/" and NUL, at most 128 characters; any other name gives no task.
#ifndef LUMOPLATFORM_TASKMGR_HPP
#define LUMOPLATFORM_TASKMGR_HPP

#include <json/json.h>

#include <string>

#define LUMO_TASK_DIR "/var/lib/lumotask"
// A task record larger than this is not read (and not written).
#define LUMO_TASK_MAX_BYTES (1024 * 1024)

namespace Ovra {

class Task {
public:
    // Opens the record as stored; an absent record has no properties.
    Task(const std::string &owner, const std::string &id);

    // Reads the stored record again; false when it is not there or cannot be read (the
    // properties are empty then). Changes of an open batch are dropped.
    bool reload();
    // Removes the stored record and every property.
    bool remove();
    bool beginUpdate();
    // Ends a batch: writes the record when anything was set since the last write.
    bool endUpdate();
    // Outside a batch the record is written at once.
    bool setProperty(const std::string &name, const Json::Value &value);
    std::string getStringProperty(const std::string &name, const std::string &fallback) const;
    Json::Value getProperty(const std::string &name) const;

    bool isValid() const { return valid_; }
    // True when the record is stored.
    bool exists() const;

private:
    friend class TaskMgr;
    bool Write();

    std::string path_;  // logical path of the record
    bool valid_ = false;
    bool inBatch_ = false;
    bool dirty_ = false;
    Json::Value props_{Json::objectValue};
};

class TaskMgr {
public:
    explicit TaskMgr(const std::string &owner);

    // The stored task, or null when there is none. The caller deletes the object.
    Task *getTask(const std::string &id);
    // Stores an empty record (keeping an existing one) and gives its object; null on failure.
    Task *createTask(const std::string &id);

private:
    std::string owner_;
};

}  // namespace Ovra

#endif
