// Kernel modules with use counts per client, shared by processes: /sbin/modprobe is a recorder.
#include "RouterSimSupport.hpp"

#include "lumoplatform/lumokmod.h"
#include "lumoplatform/vlibc.h"

#include <initializer_list>
#include <memory>

namespace {

using lumotest::InChild;
using Strings = std::vector<std::string>;

// Lets unique_ptr give the list back to the library that allocated it, so a test that leaves early
// at a failed ASSERT still frees its lists.
struct ListFree {
    void operator()(VLIBSZLIST *p) const { VLIBCSzListFree(p); }
};
using List = std::unique_ptr<VLIBSZLIST, ListFree>;

List Names(std::initializer_list<const char *> names)
{
    VLIBSZLIST *list = VLIBCSzListAlloc(8);
    // The push gets the address of the pointer and can replace it, so the List takes ownership
    // only after the loop, once the pointer is final.
    for (const char *n : names)
        VLIBCSzListPush(&list, n);
    return List(list);
}

class KernelModules : public lumotest::RootTest {
protected:
    // The recorder takes the place of modprobe, so no test touches the kernel. Modprobe() gives
    // its argument lines in call order: "a" for a load, "-r a" for an unload.
    void SetUp() override { root.InstallRecorder("/sbin/modprobe"); }
    Strings Modprobe() const { return root.Calls("/sbin/modprobe"); }
};

TEST_F(KernelModules, FirstUserLoadsLastUserUnloads)
{
    List abc = Names({"a", "b", "c"});
    List cba = Names({"c", "b", "a"});
    ASSERT_EQ(0, VLIBIptablesModInsert("one", abc.get()));
    EXPECT_EQ((Strings{"a", "b", "c"}), Modprobe());

    ASSERT_EQ(0, VLIBIptablesModInsert("one", abc.get()));    // the same client again
    ASSERT_EQ(0, VLIBIptablesModInsert("two", abc.get()));    // and another client
    // Each module now has three uses, two from "one" and one from "two", but only the first of
    // them ran modprobe.
    EXPECT_EQ(3u, Modprobe().size());

    // Unloading follows the order of the list passed in, so the caller reverses it to have "c" go
    // before "a".
    ASSERT_EQ(0, VLIBIptablesModRemove("one", cba.get()));
    ASSERT_EQ(0, VLIBIptablesModRemove("two", cba.get()));
    EXPECT_EQ(3u, Modprobe().size());
    // This pairs with the second insert by "one". It drops the last use, 3 - 3 = 0, and only now
    // does modprobe -r run.
    ASSERT_EQ(0, VLIBIptablesModRemove("one", cba.get()));
    EXPECT_EQ((Strings{"a", "b", "c", "-r c", "-r b", "-r a"}), Modprobe());

    ASSERT_EQ(0, VLIBIptablesModRemove("one", cba.get()));  // nothing held: nothing to do
    EXPECT_EQ(6u, Modprobe().size());
}

TEST_F(KernelModules, CountsAreSharedBetweenProcesses)
{
    List ab = Names({"a", "b"});
    // The insert happens in another process, yet the parent's insert below runs no modprobe, so
    // the count must live outside process memory.
    ASSERT_EQ(0, InChild([&] { return VLIBIptablesModInsert("lumorouterclient", ab.get()) == 0 ? 0 : 1; }));
    ASSERT_EQ(0, VLIBIptablesModInsert("lumorouterclient", ab.get()));
    EXPECT_EQ((Strings{"a", "b"}), Modprobe());
    // Both processes use the same client name, so the child gives back one of two uses and the
    // modules stay loaded.
    ASSERT_EQ(0, InChild([&] { return VLIBIptablesModRemove("lumorouterclient", ab.get()) == 0 ? 0 : 1; }));
    EXPECT_EQ(2u, Modprobe().size());
    ASSERT_EQ(0, VLIBIptablesModRemove("lumorouterclient", ab.get()));
    EXPECT_EQ((Strings{"a", "b", "-r a", "-r b"}), Modprobe());
}

TEST_F(KernelModules, ModulesTheKernelAlreadyHadStay)
{
    // "x" was loaded before anybody asked; "y" is built in (loads, never listed).
    root.WriteFile("/proc/modules", "x_mod 16384 0 - Live 0x0000000000000000\n");
    List names = Names({"x-mod", "y", "z"});
    // This modprobe logs its arguments where Modprobe() reads them and adds only "z" to the module
    // list. "y" succeeds without ever appearing there.
    root.InstallProgram("/sbin/modprobe", "echo \"$*\" >> \"" + root.Path("/calls/modprobe.log") + "\"\n" +
                                              "[ \"$1\" = z ] && echo 'z 4096 0 - Live 0x0' >> \"" +
                                              root.Path("/proc/modules") + "\"\nexit 0");
    ASSERT_EQ(0, VLIBIptablesModInsert("one", names.get()));
    // "x-mod" causes no call because the list has it as "x_mod": dash and underscore count as the
    // same name.
    EXPECT_EQ((Strings{"y", "z"}), Modprobe());
    ASSERT_EQ(0, VLIBIptablesModRemove("one", names.get()));
    EXPECT_EQ((Strings{"y", "z", "-r z"}), Modprobe());
}

TEST_F(KernelModules, LoadFailureStopsAndKeepsWhatWasTaken)
{
    lumotest::InstallFailingRecorder(root, "/sbin/modprobe", "b");
    List abc = Names({"a", "b", "c"});
    EXPECT_LT(VLIBIptablesModInsert("one", abc.get()), 0);
    EXPECT_EQ(VLIBC_ERR_EXIT_STATUS, VLIBCErrGet());
    // "c" is absent because the insert stops at the first module that fails to load.
    EXPECT_EQ((Strings{"a", "b"}), Modprobe());
    // Releasing the whole list gives back "a" only: "b" and "c" were never taken.
    List cba = Names({"c", "b", "a"});
    EXPECT_EQ(0, VLIBIptablesModRemove("one", cba.get()));
    EXPECT_EQ((Strings{"a", "b", "-r a"}), Modprobe());
}

TEST_F(KernelModules, UnloadFailureIsReportedAndTheRestReleased)
{
    List ab = Names({"a", "b"});
    ASSERT_EQ(0, VLIBIptablesModInsert("one", ab.get()));
    // Installed after the insert, so the loads succeed and only the unload of "a" fails. The
    // earlier lines of the log are kept.
    lumotest::InstallFailingRecorder(root, "/sbin/modprobe", "-r a");
    EXPECT_LT(VLIBIptablesModRemove("one", ab.get()), 0);
    EXPECT_EQ(VLIBC_ERR_EXIT_STATUS, VLIBCErrGet());
    EXPECT_EQ((Strings{"a", "b", "-r a", "-r b"}), Modprobe());
    // The counts are gone: a new user loads again.
    ASSERT_EQ(0, VLIBIptablesModInsert("one", ab.get()));
    // Two loads, two unloads and two new loads make six.
    EXPECT_EQ(6u, Modprobe().size());
}

TEST_F(KernelModules, NamesThatAreNotModulesAreRefusedWithoutRunningModprobe)
{
    // In turn: an option, a path that climbs, two words, nothing, and a name with a slash.
    for (const char *bad : {"-r", "../evil", "a b", "", "mod/x"}) {
        List list = Names({bad});
        EXPECT_LT(VLIBIptablesModInsert("one", list.get()), 0) << bad;
        EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet()) << bad;
    }
    EXPECT_TRUE(Modprobe().empty());
    List ok = Names({"a"});
    // The client name is checked too: null, empty and one with an equals sign are refused although
    // the module list is good.
    EXPECT_LT(VLIBIptablesModInsert(nullptr, ok.get()), 0);
    EXPECT_LT(VLIBIptablesModInsert("", ok.get()), 0);
    EXPECT_LT(VLIBIptablesModInsert("bad=client", ok.get()), 0);
    EXPECT_LT(VLIBIptablesModInsert("one", nullptr), 0);
    EXPECT_LT(VLIBIptablesModRemove("one", nullptr), 0);
    EXPECT_TRUE(Modprobe().empty());
}

}  // namespace
