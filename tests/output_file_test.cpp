// The output layer every file goes through (standin/platform/output_file.h):
// what is at an output's name decides how it is written, and nothing but a
// regular file is ever replaced. Device nodes are made in the test's own
// folder (mknod, as root; those cases skip otherwise), never touched in /dev.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "scratch_folder.h"
#include "scratch_nodes.h"
#include "standin/platform/output_file.h"

namespace {

namespace fs = std::filesystem;
using wd::platform::OutputFile;
using Way = wd::platform::OutputPlace::Way;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using wd::scratch::Node;
using wd::scratch::node_at;
using wd::scratch::unused_major;

class OutputFileTest : public wd::test::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        dir = root();
    }

    // Names in the folder that are a writer's temporaries.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> t;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().filename().string().find(".tmp") != std::string::npos) t.push_back(e.path().string());
        return t;
    }

    fs::path dir;
};

// --- What is at the name, and what writing there does.

struct PlaceCase {
    const char* name;
    bool needs_root;
    // Makes what is at `at` (the output's name), in the folder d; false to skip.
    std::function<bool(const fs::path& d, const fs::path& at)> make;
    Way way;
    const char* why;    // refuse: part of the reason
    bool write_fails;   // stream: the device fails every write (/dev/full)
    const char* lands;  // replace: where the bytes end up, relative to the folder
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

bool make_node(const fs::path& at, mode_t type, int major, int minor) {
    return major >= 0 && ::mknod(at.c_str(), type | 0644, makedev(major, minor)) == 0;
}

// d/shared, sticky and open to all as /tmp is, holding `at`, a link to d/victim.
void make_shared_folder_with_link(const fs::path& d, const fs::path& at) {
    std::ofstream(d / "victim") << "old";
    fs::create_directory(d / "shared");
    ::chmod((d / "shared").c_str(), 01777);
    fs::create_symlink("../victim", at);
}

const PlaceCase place_cases[] = {
    {"nothing_yet", false, [](auto&, auto&) { return true; }, Way::replace, "", false, "out"},
    {"regular_file", false, [](auto&, const fs::path& at) { return !!(std::ofstream(at) << "old"); }, Way::replace, "",
     false, "out"},
    {"link_to_a_file", false,
     [](const fs::path& d, const fs::path& at) {
         std::ofstream(d / "real") << "old";
         fs::create_symlink("real", at);
         return true;
     },
     Way::replace, "", false, "real"},
    {"dangling_link", false, [](auto&, const fs::path& at) { return fs::create_symlink("new", at), true; },
     Way::replace, "", false, "new"},
    {"fifo", false, [](auto&, const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; }, Way::stream, "", false,
     ""},
    {"directory", false, [](auto&, const fs::path& at) { return fs::create_directory(at); }, Way::refuse,
     "it is a directory", false, ""},
    {"socket", false, [](auto&, const fs::path& at) { return wd::scratch::make_socket(at); }, Way::refuse,
     "it is a socket", false, ""},
    {"null_device", true, [](auto&, const fs::path& at) { return make_node(at, S_IFCHR, 1, 3); }, Way::stream, "",
     false, ""},
    {"zero_device", true, [](auto&, const fs::path& at) { return make_node(at, S_IFCHR, 1, 5); }, Way::stream, "",
     false, ""},
    {"full_device", true, [](auto&, const fs::path& at) { return make_node(at, S_IFCHR, 1, 7); }, Way::stream, "", true,
     ""},
    {"link_to_a_null_device", true,
     [](const fs::path& d, const fs::path& at) {
         return make_node(d / "null", S_IFCHR, 1, 3) && (fs::create_symlink("null", at), true);
     },
     Way::stream, "", false, ""},
    {"other_character_device", true,
     [](auto&, const fs::path& at) { return make_node(at, S_IFCHR, unused_major(false), 0); }, Way::refuse,
     "it is a character device", false, ""},
    {"block_device", true, [](auto&, const fs::path& at) { return make_node(at, S_IFBLK, unused_major(true), 0); },
     Way::refuse, "it is a block device", false, ""},
    {"link_to_a_block_device", true,
     [](const fs::path& d, const fs::path& at) {
         return make_node(d / "disk", S_IFBLK, unused_major(true), 0) && (fs::create_symlink("disk", at), true);
     },
     Way::refuse, "it is a block device", false, ""},
    // A link another user left in a shared sticky folder (/tmp, say) is not
    // followed; one of this user's own is.
    {"link_of_another_user_in_a_shared_folder", true,
     [](const fs::path& d, const fs::path& at) {
         make_shared_folder_with_link(d, at);
         return ::lchown(at.c_str(), 65534, 65534) == 0;
     },
     Way::refuse, "another user made in the shared folder", false, ""},
    {"own_link_in_a_shared_folder", true,
     [](const fs::path& d, const fs::path& at) { return make_shared_folder_with_link(d, at), true; }, Way::replace, "",
     false, "victim"},
};

class Places : public OutputFileTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Places, DecideHowTheOutputIsWritten) {
    const PlaceCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes and give links away";
    // The links of another user live in the shared folder itself.
    const bool in_shared = std::string(c.name).find("shared_folder") != std::string::npos;
    const fs::path at = in_shared ? dir / "shared" / "out" : dir / "out";
    if (!c.make(dir, at)) GTEST_SKIP() << "cannot make the " << c.name << " here";
    const Node before = node_at(at);

    EXPECT_EQ(wd::platform::examine_output(at).way, c.way);
    std::string got;  // what a reader of a FIFO received
    std::thread reader;
    if (S_ISFIFO(before.type)) reader = std::thread([&] { got = slurp(at); });
    {
        OutputFile out(at);
        if (c.way == Way::refuse) {
            EXPECT_FALSE(out.ok());
            EXPECT_TRUE(out.refused());
            EXPECT_NE(out.why().find(c.why), std::string::npos) << out.why();
        } else {
            ASSERT_TRUE(out.ok()) << out.why();
            EXPECT_EQ(out.streaming(), c.way == Way::stream);
            const bool wrote = out.write("hello", 5);
            EXPECT_EQ(wrote, !c.write_fails);
            if (c.write_fails) {
                EXPECT_EQ(out.error(), ENOSPC);
            }
            if (wrote) {
                EXPECT_TRUE(out.commit()) << out.why();
            }
        }
    }
    if (reader.joinable()) reader.join();

    if (c.way == Way::replace) {
        EXPECT_EQ(slurp(dir / c.lands), "hello");
        if (S_ISLNK(before.type)) {
            EXPECT_EQ(node_at(at), before) << "the link itself was replaced";
        }
    } else {
        EXPECT_EQ(node_at(at), before) << "what was at the name was replaced";
    }
    if (S_ISFIFO(before.type)) {
        EXPECT_EQ(got, "hello");
    }
    if (in_shared) {
        EXPECT_EQ(slurp(dir / "victim"), c.way == Way::replace ? "hello" : "old");
    }
    EXPECT_TRUE(temporaries().empty());
}

INSTANTIATE_TEST_SUITE_P(OutputFile, Places, ::testing::ValuesIn(place_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- A name taken by something else while the file was being written: the
// rename does not replace it.

struct TakenCase {
    const char* name;
    bool file_before;  // a regular file was there when the output was opened
    bool needs_root;
    std::function<void(const fs::path&)> take;
};

void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

const TakenCase taken_cases[] = {
    {"empty_name_taken_by_a_fifo", false, false, [](const fs::path& at) { ::mkfifo(at.c_str(), 0644); }},
    {"empty_name_taken_by_a_directory", false, false, [](const fs::path& at) { fs::create_directory(at); }},
    {"file_swapped_for_a_fifo", true, false,
     [](const fs::path& at) {
         fs::remove(at);
         ::mkfifo(at.c_str(), 0644);
     }},
    {"empty_name_taken_by_a_null_device", false, true, [](const fs::path& at) { make_node(at, S_IFCHR, 1, 3); }},
    {"file_swapped_for_a_null_device", true, true,
     [](const fs::path& at) {
         fs::remove(at);
         make_node(at, S_IFCHR, 1, 3);
     }},
};

class Taken : public OutputFileTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(Taken, WhileWritingIsNotReplaced) {
    const TakenCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes";
    const fs::path at = dir / "out";
    if (c.file_before) std::ofstream(at) << "old";
    {
        OutputFile out(at);
        ASSERT_TRUE(out.ok()) << out.why();
        ASSERT_FALSE(out.streaming());
        ASSERT_TRUE(out.write("hello", 5));
        c.take(at);
        const Node taken = node_at(at);
        EXPECT_FALSE(out.commit());
        EXPECT_TRUE(out.refused());
        EXPECT_NE(out.why().find("took its name while it was written"), std::string::npos) << out.why();
        EXPECT_EQ(node_at(at), taken);
    }
    EXPECT_TRUE(temporaries().empty());
}

INSTANTIATE_TEST_SUITE_P(OutputFile, Taken, ::testing::ValuesIn(taken_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// A filled name that is still a regular file is replaced as usual (someone
// else's file written meanwhile is replaced, as it would have been).
TEST_F(OutputFileTest, ANameFilledWithAFileMeanwhileIsReplaced) {
    const fs::path at = dir / "out";
    OutputFile out(at);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out.write("hello", 5));
    std::ofstream(at) << "someone else's";
    EXPECT_TRUE(out.commit()) << out.why();
    EXPECT_EQ(slurp(at), "hello");
}

// --- Streams: a reader that goes away fails the write (EPIPE) instead of
// ending the process with SIGPIPE, and leaves no signal behind.

TEST_F(OutputFileTest, AFifoWhoseReaderLeavesFailsTheWriteWithoutASignal) {
    const fs::path at = dir / "fifo";
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    std::thread reader([&] {
        const int fd = ::open(at.c_str(), O_RDONLY);
        char byte;
        if (fd >= 0) {
            (void)!::read(fd, &byte, 1);
            ::close(fd);
        }
    });
    {
        OutputFile out(at);
        ASSERT_TRUE(out.ok()) << out.why();
        const std::string block(1 << 20, 'x');
        bool wrote = true;
        for (int i = 0; i < 64 && wrote; ++i) wrote = out.write(block.data(), block.size());
        EXPECT_FALSE(wrote);
        EXPECT_EQ(out.error(), EPIPE);
    }
    reader.join();
    sigset_t after, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_EQ(node_at(at).type, static_cast<mode_t>(S_IFIFO));
}

}  // namespace
