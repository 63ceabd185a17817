// Section files: round trips, refused names, updates and the atomic replace.
#include "TestRoot.hpp"

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/vlibc.h"

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using lumotest::RootTest;

namespace {

const char *kFile = "/etc/portforward/test.conf";

std::string GetValue(const char *section, const char *key)
{
    char buf[1024] = {0};
    return VLIBCFileGetSectionValue(kFile, section, key, buf, sizeof(buf)) == 0 ? buf : "<absent>";
}

}  // namespace

class SectionFileTest : public RootTest {};

TEST_F(SectionFileTest, ValuesRoundTripWithoutAddingKeysOrSections)
{
    const std::string tricky[] = {
        "plain", "", "with \"quotes\"", "back\\slash\\", "two\nlines", "[x]", "\n[evil]\nkey=\"v\"",
        "key2=\"injected\"", "  spaces kept  ", "crlf\r\n", std::string(3000, 'a'),
    };
    for (const std::string &value : tricky) {
        VLIBSZHASH *hash = VLIBCSzHashAlloc(16);
        ASSERT_EQ(0, VLIBCSzHashSetValue(&hash, "key", value.c_str()));
        ASSERT_EQ(1, VLIBCFileAddSection(kFile, "s", hash, 0));
        VLIBCSzHashFree(hash);

        lumo::SectionFileData data;
        ASSERT_EQ(lumo::ReadResult::Ok, lumo::ReadSectionFile(kFile, data));
        ASSERT_EQ(1u, data.sections.size()) << value;
        ASSERT_EQ(1u, data.sections[0].keys.size()) << value;
        EXPECT_EQ(value, data.sections[0].keys[0].second);
        EXPECT_TRUE(data.globals.empty());
    }
}

TEST_F(SectionFileTest, RefusesNamesAndKeysThatWouldChangeTheFile)
{
    VLIBSZHASH *hash = VLIBCSzHashAlloc(16);
    for (const char *name : {"a]b", "a=b", "a\nb"}) {
        EXPECT_GT(0, VLIBCFileAddSection(kFile, name, hash, 0)) << name;
        EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet());
    }
    for (const char *key : {"a=b", "a]b", "a\nb", "", "#comment"}) {
        EXPECT_GT(0, VLIBCFileSetKeyValue(kFile, key, "v", 0)) << key;
        VLIBSZHASH *bad = VLIBCSzHashAlloc(16);
        VLIBCSzHashSetValue(&bad, key, "v");
        EXPECT_GT(0, VLIBCFileAddSection(kFile, "ok", bad, 0)) << key;
        VLIBCSzHashFree(bad);
    }
    VLIBCSzHashFree(hash);
    EXPECT_FALSE(root.Exists(kFile));
}

TEST_F(SectionFileTest, ReadsHandWrittenFilesWithRepeatedSectionsInOrder)
{
    root.WriteFile(kFile,
                   "top=\"1\"\n"
                   "[page]\n"
                   "protocol name = \"tcp\"\n"
                   "bare=unquoted value\n"
                   "garbage line without equals\n"
                   "[page]\n"
                   "n=\"2\"\n"
                   "[other]\n");
    lumo::SectionFileData data;
    ASSERT_EQ(lumo::ReadResult::Ok, lumo::ReadSectionFile(kFile, data));
    ASSERT_EQ(3u, data.sections.size());
    EXPECT_EQ("page", data.sections[0].name);
    EXPECT_EQ("tcp", *lumo::FindKey(data.sections[0].keys, "protocol name"));
    EXPECT_EQ("unquoted value", *lumo::FindKey(data.sections[0].keys, "bare"));
    EXPECT_EQ("2", *lumo::FindKey(data.sections[1].keys, "n"));
    EXPECT_EQ("other", data.sections[2].name);
    EXPECT_EQ("1", *lumo::FindKey(data.globals, "top"));

    VLIBSZLIST *list = nullptr;
    ASSERT_EQ(3, VLIBCFileEnumSection(kFile, &list));
    EXPECT_STREQ("page", VLIBCSzListGet(list, 0));
    EXPECT_STREQ("other", VLIBCSzListGet(list, 2));
    VLIBCSzListFree(list);
}

TEST_F(SectionFileTest, KeyValueCallsUpdateOnlyTheUnnamedPart)
{
    root.WriteFile(kFile, "[keep]\na=\"1\"\n");
    char buf[64];
    EXPECT_EQ(0, VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0));
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", "v1", 0));
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", "v2", 0));
    ASSERT_GT(VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0), 0);
    EXPECT_STREQ("v2", buf);
    EXPECT_EQ("1", GetValue("keep", "a"));
    ASSERT_EQ(0, VLIBCFileRemoveKey(kFile, "k"));
    EXPECT_EQ(0, VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0));
    EXPECT_EQ(0, VLIBCFileRemoveKey(kFile, "never-there"));
    EXPECT_EQ("1", GetValue("keep", "a"));
}

TEST_F(SectionFileTest, LongValuesAreCutToTheBuffer)
{
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", "abcdefgh", 0));
    char buf[4];
    ASSERT_GT(VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0), 0);
    EXPECT_STREQ("abc", buf);
}

TEST_F(SectionFileTest, AddSectionReplacesTheFirstOfItsName)
{
    VLIBSZHASH *hash = VLIBCSzHashAlloc(16);
    VLIBCSzHashSetValue(&hash, "a", "1");
    ASSERT_EQ(1, VLIBCFileAddSection(kFile, "one", hash, 0));
    ASSERT_EQ(1, VLIBCFileAddSection(kFile, "two", hash, 0));
    VLIBCSzHashSetValue(&hash, "a", "changed");
    ASSERT_EQ(1, VLIBCFileAddSection(kFile, "one", hash, 0));
    VLIBCSzHashFree(hash);
    EXPECT_EQ("changed", GetValue("one", "a"));
    EXPECT_EQ("1", GetValue("two", "a"));
    VLIBSZHASH *read = nullptr;
    EXPECT_EQ(1, VLIBCFileGetSection(kFile, "two", &read));
    EXPECT_STREQ("1", VLIBCSzHashGetValue(read, "a"));
    EXPECT_EQ(0, VLIBCFileGetSection(kFile, "absent", &read));
    VLIBCSzHashFree(read);
}

TEST_F(SectionFileTest, WriteLeavesNoTemporaryFileAndReplacesPlantedLink)
{
    root.WriteFile("/etc/portforward/target", "untouched");
    ASSERT_EQ(0, symlink(root.Path("/etc/portforward/target").c_str(), root.Path(kFile).c_str()));
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", "v", 0));
    EXPECT_EQ("untouched", root.ReadFile("/etc/portforward/target"));
    std::vector<std::string> names = root.List("/etc/portforward");
    EXPECT_EQ((std::vector<std::string>{"target", "test.conf"}), names);
}

// A writer killed at any instant leaves either the old file or the new one.
TEST_F(SectionFileTest, KilledWriterLeavesOldOrNewFile)
{
    const std::string oldText(20000, 'o');
    const std::string newText(20000, 'n');
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", oldText.c_str(), 0));
    const std::string oldFile = root.ReadFile(kFile);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) {
                VLIBCFileSetKeyValue(kFile, "k", newText.c_str(), 0);
                VLIBCFileSetKeyValue(kFile, "k", oldText.c_str(), 0);
            }
        }
        usleep(200 + round * 150);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        char buf[32768] = {0};
        ASSERT_GT(VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0), 0);
        std::string value(buf);
        EXPECT_TRUE(value == oldText || value == newText) << "round " << round << " size " << value.size();
    }
}
