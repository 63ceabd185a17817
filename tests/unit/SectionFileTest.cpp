// Section files: round trips, refused names, updates and the atomic replace.
#include "TestRoot.hpp"

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/vlibc.h"

#include <csignal>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using lumotest::RootTest;

namespace {

// Writes, reads and damages section files beneath a test root, then compares return values, parsed
// contents, raw bytes and log lines. Updates go through the VLIBC calls, while
// lumo::ReadSectionFile shows the parsed result, with keys before the first section header held in
// globals and the rest held by section. Paths such as this one go to those calls unchanged; direct
// system calls such as symlink and lstat need root.Path() around them. Several tests clear the log
// between steps, because they check the exact messages of one call.
const char *kFile = "/etc/portforward/test.conf";

// A found but empty value comes back as "", so the "<absent>" marker keeps it apart from a failed
// lookup. This lookup reports success as 0, whereas VLIBCFileGetKeyValue gives a positive result
// for a value it found and 0 for none. Values of 1024 bytes or more do not fit the buffer.
std::string GetValue(const char *section, const char *key)
{
    char buf[1024] = {0};
    return VLIBCFileGetSectionValue(kFile, section, key, buf, sizeof(buf)) == 0 ? buf : "<absent>";
}

}  // namespace

class SectionFileTest : public RootTest {};

TEST_F(SectionFileTest, ValuesRoundTripWithoutAddingKeysOrSections)
{
    // Each value would change the structure if written raw: "\n[evil]\nkey=\"v\"" would open a
    // second section, and a bare quote or trailing backslash could end the value early or run past
    // its end.
    const std::string tricky[] = {
        "plain", "", "with \"quotes\"", "back\\slash\\", "two\nlines", "[x]", "\n[evil]\nkey=\"v\"",
        "key2=\"injected\"", "  spaces kept  ", "crlf\r\n", std::string(3000, 'a'),
    };
    for (const std::string &value : tricky) {
        VLIBSZHASH *hash = VLIBCSzHashAlloc(16);
        ASSERT_EQ(0, VLIBCSzHashSetValue(&hash, "key", value.c_str()));
        // All values go to the same section of the same file, so from the second round on this
        // also replaces the previous value. That is why one section with one key is expected in
        // every round.
        ASSERT_EQ(1, VLIBCFileAddSection(kFile, "s", hash, 0));
        VLIBCSzHashFree(hash);

        // The parsed data is read directly instead of through GetValue, whose 1024-byte buffer
        // could not hold the 3000-character value.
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
    // This hash stays empty, so in the first loop the section name is the only thing that can be
    // refused.
    VLIBSZHASH *hash = VLIBCSzHashAlloc(16);
    for (const char *name : {"a]b", "a=b", "a\nb"}) {
        EXPECT_GT(0, VLIBCFileAddSection(kFile, name, hash, 0)) << name;
        EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet());
    }
    // Both ways to store a key must refuse it: as an unnamed key and inside a section whose own
    // name is fine. An empty key and one starting with '#' are refused as well as those holding
    // syntax characters.
    for (const char *key : {"a=b", "a]b", "a\nb", "", "#comment"}) {
        EXPECT_GT(0, VLIBCFileSetKeyValue(kFile, key, "v", 0)) << key;
        VLIBSZHASH *bad = VLIBCSzHashAlloc(16);
        VLIBCSzHashSetValue(&bad, key, "v");
        EXPECT_GT(0, VLIBCFileAddSection(kFile, "ok", bad, 0)) << key;
        VLIBCSzHashFree(bad);
    }
    VLIBCSzHashFree(hash);
    // Refusal comes before any write: not even an empty file is created.
    EXPECT_FALSE(root.Exists(kFile));
}

TEST_F(SectionFileTest, ReadsHandWrittenFilesWithRepeatedSectionsInOrder)
{
    // Hand edits may put spaces around '=' or leave out the quotes, and both still parse. The line
    // without '=' yields no key, and the two [page] blocks stay separate entries instead of being
    // merged.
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
    // The result is the number of sections with repeats counted, so [page] twice and [other] once
    // give 3, and [other] sits at index 2.
    ASSERT_EQ(3, VLIBCFileEnumSection(kFile, &list));
    EXPECT_STREQ("page", VLIBCSzListGet(list, 0));
    EXPECT_STREQ("other", VLIBCSzListGet(list, 2));
    VLIBCSzListFree(list);
}

// A line the writer could not have made must not block every later update of the file.
TEST_F(SectionFileTest, LinesOutsideTheWritersGrammarAreDroppedOnceOnRewrite)
{
    root.WriteFile(kFile,
                   "note[1]=\"x\"\n"
                   "task=\"1\"\n"
                   "a]b=\"y\"\n"
                   "[bad]name]\n"
                   "under_bad=\"lost with its section\"\n"
                   "[good]\n"
                   "k=\"v\"\n"
                   "[x=y]\n"
                   "z=\"w\"\n");
    lumo::SectionFileData data;
    ASSERT_EQ(lumo::ReadResult::Ok, lumo::ReadSectionFile(kFile, data));
    // The six are note[1], a]b, the [bad]name] header, under_bad below it, the [x=y] header and z
    // below that. Keys under a refused header go with it; otherwise under_bad would slip into
    // globals and z into [good].
    EXPECT_EQ(6, data.dropped);
    EXPECT_EQ((lumo::KeyValues{{"task", "1"}}), data.globals);
    ASSERT_EQ(1u, data.sections.size());
    EXPECT_EQ("good", data.sections[0].name);
    EXPECT_EQ((lumo::KeyValues{{"k", "v"}}), data.sections[0].keys);

    // An update rewrites the whole file from what was parsed, so the six lines vanish here and one
    // message reports them.
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "task", "2", 0));
    EXPECT_EQ("task=\"2\"\n[good]\nk=\"v\"\n", root.ReadFile(kFile));
    EXPECT_EQ((std::vector<std::string>{"/etc/portforward/test.conf: 6 unreadable lines dropped"}),
              root.LogMessages());
    // With the first message cleared, an empty log after the next update shows that the file on
    // disk no longer holds anything to drop.
    root.ClearLog();
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "task", "3", 0));
    EXPECT_EQ((std::vector<std::string>{}), root.LogMessages());
}

// Files in world-writable places: a FIFO would hang the reader, a link to /dev/zero exhaust it.
TEST_F(SectionFileTest, NonRegularFilesAreRefusedAndReplacedByUpdates)
{
    const char *const kTmpFile = "/tmp/pfState";
    // The first two cases use kFile because a target that is not a regular file is refused in any
    // directory. The third links to an ordinary file, which is refused only because the link lies
    // in /tmp.
    struct Case {
        const char *what;
        const char *file;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"fifo", kFile, [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0666)); }},
        {"link to /dev/zero", kFile, [](const std::string &p) { ASSERT_EQ(0, symlink("/dev/zero", p.c_str())); }},
        {"link to a file in /tmp", kTmpFile,
         [this](const std::string &p) {
             root.WriteFile("/etc/other.conf", "k=\"from the link target\"\n");
             ASSERT_EQ(0, symlink(root.Path("/etc/other.conf").c_str(), p.c_str()));
         }},
    };
    for (const Case &c : cases) {
        // The previous case leaves a regular file at this path, and mkfifo and symlink both fail
        // on a name that exists.
        root.Remove(c.file);
        root.MakeDir("/etc/portforward");
        root.MakeDir("/tmp");
        c.plant(root.Path(c.file));
        root.ClearLog();
        const char *file = c.file;
        // In a child first: a reader that waits on the FIFO must fail the test, not hang it.
        ASSERT_EQ(0, lumotest::ExitStatusWithin(10, [file] {
            lumo::SectionFileData data;
            return lumo::ReadSectionFile(file, data) == lumo::ReadResult::Refused ? 0 : 1;
        })) << c.what;
        // Cleared again so that the single message counted below comes from the read in this
        // process and not from the child's.
        root.ClearLog();
        lumo::SectionFileData data;
        EXPECT_EQ(lumo::ReadResult::Refused, lumo::ReadSectionFile(c.file, data)) << c.what;
        EXPECT_TRUE(data.globals.empty()) << c.what;
        ASSERT_EQ(1u, root.LogMessages().size()) << c.what;
        char buf[64] = {0};
        // To a caller of the key lookup a refused file looks like one without the key: 0, not an
        // error.
        EXPECT_EQ(0, VLIBCFileGetKeyValue(c.file, "k", buf, sizeof(buf), 0)) << c.what;
        ASSERT_EQ(0, VLIBCFileSetKeyValue(c.file, "k", "v", 0)) << c.what;
        struct stat st;
        // lstat does not follow links, so a link that survived the update would show up as a link
        // here, even if its target were a regular file.
        ASSERT_EQ(0, lstat(root.Path(c.file).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ("k=\"v\"\n", root.ReadFile(c.file)) << c.what;
    }
    // The update replaced the link itself; writing through it would have changed this file.
    EXPECT_EQ("k=\"from the link target\"\n", root.ReadFile("/etc/other.conf"));
}

// Outside world-writable places a link is the package's or the administrator's (a data file
// installed as a link to /usr/share): it is followed.
TEST_F(SectionFileTest, LinksOutsideWorldWritablePlacesAreFollowed)
{
    root.WriteFile("/usr/share/lumo/list", "k=\"from the package\"\n");
    root.MakeDir("/usr/lumo/etc.defaults");
    ASSERT_EQ(0, symlink(root.Path("/usr/share/lumo/list").c_str(), root.Path("/usr/lumo/etc.defaults/list").c_str()));
    char buf[64] = {0};
    // A positive result means the value was found, so the link was followed to the file in
    // /usr/share.
    EXPECT_LT(0, VLIBCFileGetKeyValue("/usr/lumo/etc.defaults/list", "k", buf, sizeof(buf), 0));
    EXPECT_STREQ("from the package", buf);
    // A world-writable directory anywhere counts like /tmp.
    root.MakeDir("/var/spool/open");
    // Mode 01777 is that of /tmp, world-writable with the sticky bit. The link has the same target
    // as the one followed above, so the directory's mode alone decides the refusal.
    ASSERT_EQ(0, chmod(root.Path("/var/spool/open").c_str(), 01777));
    ASSERT_EQ(0, symlink(root.Path("/usr/share/lumo/list").c_str(), root.Path("/var/spool/open/list").c_str()));
    EXPECT_EQ(0, VLIBCFileGetKeyValue("/var/spool/open/list", "k", buf, sizeof(buf), 0));
}

// A marker file in /tmp: a FIFO there hung the daemon start forever.
TEST_F(SectionFileTest, TouchReplacesWhatIsNotARegularFile)
{
    const char *marker = "/tmp/marker";
    root.WriteFile("/etc/target", "keep");
    struct Case {
        const char *what;
        std::function<int(const std::string &)> plant;
    } cases[] = {
        {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0666); }},
        {"link to /dev/zero", [](const std::string &p) { return symlink("/dev/zero", p.c_str()); }},
        {"link to a file", [this](const std::string &p) { return symlink(root.Path("/etc/target").c_str(), p.c_str()); }},
        {"regular file", [this](const std::string &) { root.WriteFile("/tmp/marker", "old"); return 0; }},
    };
    for (const Case &c : cases) {
        root.MakeDir("/tmp");
        root.Remove(marker);
        ASSERT_EQ(0, c.plant(root.Path(marker))) << c.what;
        // Opening a FIFO can block until the other end is opened, so the touch runs in a child
        // with a ten second limit.
        EXPECT_EQ(0, lumotest::ExitStatusWithin(10, [marker] { return VLIBCFileTouch(marker) == 0 ? 0 : 1; }))
            << c.what;
        struct stat st;
        ASSERT_EQ(0, lstat(root.Path(marker).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    }
    // The regular file is the last case, so the marker still holds what that case planted.
    EXPECT_EQ("old", root.ReadFile(marker));  // an existing regular file is only touched
    EXPECT_EQ("keep", root.ReadFile("/etc/target"));
}

TEST_F(SectionFileTest, OversizedFileIsRefused)
{
    // The value alone is as long as the cap; k=" before it and the closing quote with the newline
    // after it put the file 5 bytes over.
    std::string big = "k=\"" + std::string(lumo::kSectionFileCap, 'a') + "\"\n";
    root.WriteFile(kFile, big);
    lumo::SectionFileData data;
    EXPECT_EQ(lumo::ReadResult::Refused, lumo::ReadSectionFile(kFile, data));
    EXPECT_TRUE(data.globals.empty());
    ASSERT_EQ(1u, root.LogMessages().size());
    EXPECT_NE(std::string::npos, root.LogMessages()[0].find("is larger than 16777216 bytes, refused"));
}

TEST_F(SectionFileTest, KeyValueCallsUpdateOnlyTheUnnamedPart)
{
    // The file begins with a section header, so a new unnamed key must be written above it.
    // Appended at the end it would be read back as a key of [keep].
    root.WriteFile(kFile, "[keep]\na=\"1\"\n");
    char buf[64];
    EXPECT_EQ(0, VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0));
    // The first call adds the key and the second must replace it; the lookup then finds v2.
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", "v1", 0));
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", "v2", 0));
    ASSERT_GT(VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0), 0);
    EXPECT_STREQ("v2", buf);
    EXPECT_EQ("1", GetValue("keep", "a"));
    ASSERT_EQ(0, VLIBCFileRemoveKey(kFile, "k"));
    EXPECT_EQ(0, VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0));
    // Removing a key that is not there counts as success, so callers need not look first.
    EXPECT_EQ(0, VLIBCFileRemoveKey(kFile, "never-there"));
    EXPECT_EQ("1", GetValue("keep", "a"));
}

// A value that does not fit is cut and still terminated: 4 bytes take "abc" and the ending null.
// The call still reports the value as found.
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
    // The same hash is reused with a new value. Section two was written earlier, so it keeps "1"
    // in the file while one is replaced.
    VLIBCSzHashSetValue(&hash, "a", "changed");
    ASSERT_EQ(1, VLIBCFileAddSection(kFile, "one", hash, 0));
    VLIBCSzHashFree(hash);
    EXPECT_EQ("changed", GetValue("one", "a"));
    EXPECT_EQ("1", GetValue("two", "a"));
    VLIBSZHASH *read = nullptr;
    EXPECT_EQ(1, VLIBCFileGetSection(kFile, "two", &read));
    EXPECT_STREQ("1", VLIBCSzHashGetValue(read, "a"));
    // An absent section gives 0, where a found one gave 1.
    EXPECT_EQ(0, VLIBCFileGetSection(kFile, "absent", &read));
    VLIBCSzHashFree(read);
}

TEST_F(SectionFileTest, WriteLeavesNoTemporaryFileAndReplacesPlantedLink)
{
    root.WriteFile("/etc/portforward/target", "untouched");
    // Reads follow a link in this directory, but a write puts a new regular file in its place, so
    // the target keeps its bytes.
    ASSERT_EQ(0, symlink(root.Path("/etc/portforward/target").c_str(), root.Path(kFile).c_str()));
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", "v", 0));
    EXPECT_EQ("untouched", root.ReadFile("/etc/portforward/target"));
    std::vector<std::string> names = root.List("/etc/portforward");
    // The update lock stays for the next update; no temporary file is left.
    EXPECT_EQ((std::vector<std::string>{"target", "test.conf", "test.conf.update.lock"}), names);
}

// A writer killed at any instant leaves either the old file or the new one.
TEST_F(SectionFileTest, KilledWriterLeavesOldOrNewFile)
{
    // The two values have equal length and share no character, so a mix of both or a shortened
    // value matches neither.
    const std::string oldText(20000, 'o');
    const std::string newText(20000, 'n');
    // A complete file exists before the first writer starts, so a kill before its first write
    // still leaves the old value to read.
    ASSERT_EQ(0, VLIBCFileSetKeyValue(kFile, "k", oldText.c_str(), 0));
    const std::string oldFile = root.ReadFile(kFile);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop, so it cannot run on into the rest of the test;
            // only the kill ends it.
            for (;;) {
                VLIBCFileSetKeyValue(kFile, "k", newText.c_str(), 0);
                VLIBCFileSetKeyValue(kFile, "k", oldText.c_str(), 0);
            }
        }
        // The delay grows from 200 to 6050 microseconds over the 40 rounds, so that the kills land
        // at different points of an update.
        usleep(200 + round * 150);
        kill(pid, SIGKILL);
        // Waiting makes sure the writer is gone before the file is read, and leaves no zombie for
        // the next round.
        waitpid(pid, nullptr, 0);
        // The buffer is larger than the 20000 characters, so a short value cannot come from
        // cutting at the buffer's end.
        char buf[32768] = {0};
        ASSERT_GT(VLIBCFileGetKeyValue(kFile, "k", buf, sizeof(buf), 0), 0);
        std::string value(buf);
        EXPECT_TRUE(value == oldText || value == newText) << "round " << round << " size " << value.size();
    }
}
