// Task records: batches seen whole by other readers, removal, names that are no file name.
#include "TestRoot.hpp"

#include "lumoplatform/TaskMgr.hpp"

#include <memory>

namespace {

class TaskMgrTest : public lumotest::RootTest {
protected:
    Ovra::TaskMgr manager{"@system"};
    // Reads through a separate Task object, so it sees what has reached the store and not values
    // still pending in the writer's batch. "absent" stands for a missing record as well as a
    // missing property.
    std::string Read(const std::string &name)
    {
        Ovra::Task reader("@system", ".probe");
        reader.reload();
        return reader.getStringProperty(name, "absent");
    }
};

TEST_F(TaskMgrTest, GetFindsOnlyCreatedTasksAndCreateKeepsAnExistingRecord)
{
    EXPECT_EQ(nullptr, manager.getTask(".probe"));
    std::unique_ptr<Ovra::Task> task(manager.createTask(".probe"));
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->setProperty("a", "1"));
    // A second create opens the existing record instead of emptying it, so "a" survives.
    std::unique_ptr<Ovra::Task> again(manager.createTask(".probe"));
    ASSERT_TRUE(again);
    EXPECT_EQ("1", again->getStringProperty("a", ""));
    EXPECT_TRUE(std::unique_ptr<Ovra::Task>(manager.getTask(".probe")));
    EXPECT_TRUE(root.Exists("/var/lib/lumotask/@system/.probe.json"));
}

TEST_F(TaskMgrTest, ABatchBecomesVisibleAtItsEnd)
{
    std::unique_ptr<Ovra::Task> task(manager.createTask(".probe"));
    ASSERT_TRUE(task);
    task->setProperty("old", "x");
    // Clears the stored record before the batch starts; "old" must not return when the batch is
    // written.
    ASSERT_TRUE(task->remove());
    EXPECT_EQ("absent", Read("old"));
    task->beginUpdate();
    task->setProperty("a", "1");
    task->setProperty("b", Json::Value(true));
    EXPECT_EQ("absent", Read("a"));
    ASSERT_TRUE(task->endUpdate());
    EXPECT_EQ("1", Read("a"));
    EXPECT_EQ("absent", Read("old"));
    // No reload() here: a newly built Task finds the stored values by itself.
    Ovra::Task reader("@system", ".probe");
    EXPECT_TRUE(reader.getProperty("b").asBool());
    EXPECT_EQ("fallback", reader.getStringProperty("b", "fallback"));  // not a text
}

TEST_F(TaskMgrTest, ABatchDroppedWithItsObjectLeavesTheStoredRecord)
{
    {
        std::unique_ptr<Ovra::Task> task(manager.createTask(".probe"));
        task->setProperty("a", "1");
        task->beginUpdate();
        // The object is destroyed at the end of this scope without endUpdate(), so "2" is lost and
        // the stored "1" stays.
        task->setProperty("a", "2");
    }
    EXPECT_EQ("1", Read("a"));
}

TEST_F(TaskMgrTest, RemoveThenEndUpdateLeavesNoRecord)
{
    std::unique_ptr<Ovra::Task> task(manager.createTask(".probe"));
    task->setProperty("a", "1");
    task->remove();
    // Nothing was set after remove(), so ending the update must not write the record back, unlike
    // the batch test, where later properties create it anew.
    task->endUpdate();
    EXPECT_EQ(nullptr, manager.getTask(".probe"));
    EXPECT_EQ("absent", Read("a"));
}

TEST_F(TaskMgrTest, NamesThatAreNoSingleFileNameGiveNoTask)
{
    for (const char *id : {"", ".", "..", "../escape", "a/b"}) {
        EXPECT_EQ(nullptr, manager.createTask(id)) << id;
        EXPECT_EQ(nullptr, manager.getTask(id)) << id;
    }
    // The owner is a path component too: from /var/lib/lumotask, "../x" would lead to /var/lib/x.
    Ovra::TaskMgr badOwner("../x");
    EXPECT_EQ(nullptr, badOwner.createTask(".probe"));
    EXPECT_FALSE(root.Exists("/var/lib/x"));
}

TEST_F(TaskMgrTest, ACorruptOrLinkedRecordReadsAsEmpty)
{
    // The closing brace is missing, and the property that could still be read is not salvaged.
    root.WriteFile("/var/lib/lumotask/@system/.probe.json", "{\"a\": \"1\"");
    Ovra::Task task("@system", ".probe");
    EXPECT_FALSE(task.reload());
    EXPECT_EQ("", task.getStringProperty("a", ""));

    root.WriteFile("/elsewhere.json", "{\"a\": \"1\"}");
    // symlink() fails if the name already exists, so the corrupt record has to go first. The
    // link's target is valid JSON, which leaves the link itself as the reason for the refusal.
    root.Remove("/var/lib/lumotask/@system/.probe.json");
    ASSERT_EQ(0, symlink(root.Path("/elsewhere.json").c_str(), root.Path("/var/lib/lumotask/@system/.probe.json").c_str()));
    EXPECT_FALSE(task.reload());
    EXPECT_EQ("", task.getStringProperty("a", ""));
}

}  // namespace
