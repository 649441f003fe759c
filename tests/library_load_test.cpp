// Loading and unloading: module constants live exactly as long as the
// library, and calls, failed ones included, leave nothing behind.
#include "test_support.h"

namespace wd::test {
namespace {

TEST(Load, ConstantsAreCreatedOnLoadAndReleasedOnUnload) {
    ASSERT_EQ(live_arrays(), 0u);
    {
        LoadedLibrary lib(library_file());
        EXPECT_EQ(live_arrays(), 78u);  // 30 + 6 + 8 + 10 + 11 + 9 + 4
        Array x = row({1, 300});
        std::vector<mxArray*> in{x.get()};
        mxArray* out[2] = {};
        lib.call("touint", 1, out, 1, in.data());
        destroy(out[0]);
        EXPECT_EQ(live_arrays(), 79u);
        EXPECT_FALSE(lib.try_call("touint", 2, out, 1, in.data()).ok);
        EXPECT_FALSE(lib.try_call("touint", 1, out, 0, nullptr).ok);
        EXPECT_EQ(live_arrays(), 79u);
    }
    EXPECT_EQ(live_arrays(), 0u);
}

TEST(Load, AFileWithoutTheEntryPointIsRefused) {
    // The host run-time itself is a shared library without mexLibrary.
    EXPECT_THROW(LoadedLibrary(build_folder() / "libwdhost.so"), HostError);
    EXPECT_THROW(LoadedLibrary(build_folder() / "no-such-library.so"), HostError);
}

}  // namespace
}  // namespace wd::test
