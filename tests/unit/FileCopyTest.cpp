// Atomic file copy of the platform.
#include "TestRoot.hpp"

#include "lumoplatform/lumofile.h"
#include "lumoplatform/vlibc.h"

#include <sys/stat.h>

namespace {

using lumotest::RootTest;

class FileCopyTest : public RootTest {
protected:
    // Going by the tests, the first flag allows overwriting, the second creates missing parent
    // directories and the third keeps the source's mode. The fourth stays 0 throughout.
    LUMO_FILE_COPY_OPTIONS overwriteAndDirs = {1, 1, 0, 0};
};

TEST_F(FileCopyTest, CopiesOverAnExistingFileWithMode0644)
{
    // The distinct tail shows that a large file is copied to its very end. The source's 0600
    // differs from the expected 0644, so a mode taken from the source would be noticed.
    root.WriteFile("/a/src", std::string(200000, 'x') + "end", 0600);
    root.WriteFile("/b/dst", "old");
    ASSERT_EQ(0, LUMOFileCopy("/a/src", "/b/dst", &overwriteAndDirs));
    EXPECT_EQ(std::string(200000, 'x') + "end", root.ReadFile("/b/dst"));
    struct stat st;
    ASSERT_EQ(0, stat(root.Path("/b/dst").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    // The listing proves that no temporary file stays beside the destination.
    EXPECT_EQ(std::vector<std::string>{"dst"}, root.List("/b"));
}

TEST_F(FileCopyTest, CreatesParentDirectoriesOnlyWhenAsked)
{
    root.WriteFile("/src", "data");
    LUMO_FILE_COPY_OPTIONS noDirs = {1, 0, 0, 0};
    EXPECT_LT(LUMOFileCopy("/src", "/new/dir/dst", &noDirs), 0);
    // A refused copy must not leave even the first missing directory behind.
    EXPECT_FALSE(root.Exists("/new"));
    ASSERT_EQ(0, LUMOFileCopy("/src", "/new/dir/dst", &overwriteAndDirs));
    EXPECT_EQ("data", root.ReadFile("/new/dir/dst"));
}

TEST_F(FileCopyTest, WithoutOverwriteAnExistingDestinationStays)
{
    root.WriteFile("/src", "new");
    root.WriteFile("/d/dst", "old");
    LUMO_FILE_COPY_OPTIONS keep = {0, 0, 0, 0};
    EXPECT_LT(LUMOFileCopy("/src", "/d/dst", &keep), 0);
    EXPECT_EQ("old", root.ReadFile("/d/dst"));
    EXPECT_EQ(std::vector<std::string>{"dst"}, root.List("/d"));
    // With every flag off, a copy to a name that does not exist yet still works.
    ASSERT_EQ(0, LUMOFileCopy("/src", "/d/fresh", &keep));
    EXPECT_EQ("new", root.ReadFile("/d/fresh"));
    EXPECT_EQ((std::vector<std::string>{"dst", "fresh"}), root.List("/d"));
}

TEST_F(FileCopyTest, PreservesTheSourceModeWhenAsked)
{
    root.WriteFile("/src", "secret", 0600);
    LUMO_FILE_COPY_OPTIONS preserve = {1, 1, 1, 0};
    ASSERT_EQ(0, LUMOFileCopy("/src", "/dst", &preserve));
    struct stat st;
    ASSERT_EQ(0, stat(root.Path("/dst").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(FileCopyTest, FailuresLeaveTheDestinationAndNoTemporaryFile)
{
    root.WriteFile("/d/dst", "old");
    EXPECT_LT(LUMOFileCopy("/missing", "/d/dst", &overwriteAndDirs), 0);
    // The error code is read at once, before another library call can replace it.
    EXPECT_EQ(VLIBC_ERR_NOT_FOUND, VLIBCErrGet());
    root.MakeDir("/adir");
    // A directory is no valid source, and the old destination must survive the attempt.
    EXPECT_LT(LUMOFileCopy("/adir", "/d/dst", &overwriteAndDirs), 0);
    EXPECT_EQ("old", root.ReadFile("/d/dst"));
    EXPECT_EQ(std::vector<std::string>{"dst"}, root.List("/d"));

    // A destination whose parent is a regular file cannot be written, also not for root.
    root.WriteFile("/src", "new");
    EXPECT_LT(LUMOFileCopy("/src", "/d/dst/inner", &overwriteAndDirs), 0);
    EXPECT_EQ("old", root.ReadFile("/d/dst"));
    EXPECT_EQ(std::vector<std::string>{"dst"}, root.List("/d"));
    EXPECT_LT(LUMOFileCopy(nullptr, "/d/dst", nullptr), 0);
    EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet());
}

}  // namespace
