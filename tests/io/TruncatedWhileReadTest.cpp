// Another program cuts a file short while it is being read: the viewer must
// say so, not die of SIGBUS on the pages that are no longer there.
#include "scenegraph/core/Init.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/MappedFile.h"
#include "scenegraph/io/SceneFileHandler.h"

#include "IoTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace osg;
namespace fs = std::filesystem;

namespace {

constexpr size_t pageBytes = 4096;

TEST(TruncationWatch, PagesPastTheNewEndReadAsZerosAndTheMappingKnows)
{
    iotest::ScratchFolder folder("TruncationWatch");
    fs::path file = folder.path() / "long.bin";
    iotest::writeFile(file, std::string(64 * pageBytes, 'x'));
    MappedFile mapped(file);
    ASSERT_EQ(mapped.size(), 64 * pageBytes);
    EXPECT_FALSE(mapped.cutShort());

    ASSERT_EQ(::truncate(file.c_str(), 10 * pageBytes + 100), 0);
    std::string_view text = mapped.text();
    EXPECT_EQ(text[10 * pageBytes + 50], 'x') << "the bytes still in the file are the file's";
    EXPECT_EQ(text[40 * pageBytes], '\0');
    EXPECT_EQ(text[64 * pageBytes - 1], '\0');
    EXPECT_TRUE(mapped.cutShort());
    mapped.release();
    EXPECT_TRUE(mapped.cutShort()) << "the answer outlives the mapping";
}

// A fault in memory nobody watches is the program's own bug and must still
// end it, whether with the signal or with the sanitizer's report.
TEST(TruncationWatch, AFaultOutsideEveryWatchedMappingStillEndsTheProgram)
{
    iotest::ScratchFolder folder("TruncationWatchForeign");
    fs::path watchedFile = folder.path() / "watched.bin";
    fs::path foreignFile = folder.path() / "foreign.bin";
    iotest::writeFile(watchedFile, std::string(4 * pageBytes, 'w'));
    iotest::writeFile(foreignFile, std::string(4 * pageBytes, 'f'));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto endedByTheFault = [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    };
    EXPECT_EXIT(
        {
            MappedFile watched(watchedFile);  // installs the handler
            int fd = ::open(foreignFile.c_str(), O_RDWR);
            auto* bytes = static_cast<volatile const char*>(
                ::mmap(nullptr, 4 * pageBytes, PROT_READ, MAP_PRIVATE, fd, 0));
            // The child dies here without running destructors, and it re-runs
            // the test from the start, so it made its own folder: remove it
            // while the open mappings keep the files alive.
            std::error_code ignored;
            fs::remove_all(folder.path(), ignored);
            (void)!::ftruncate(fd, 0);
            // Surviving the read, whatever it returned, is the fault.
            (void)bytes[2 * pageBytes];
            std::_Exit(0);
        },
        endedByTheFault, "");
}

// The reader is stopped at its first progress report, once it has read the
// header, and the file is cut to half its size before it goes on.
const fs::path* fileToCut = nullptr;

void cutAtFirstReport(UInt32)
{
    if (!fileToCut)
        return;
    std::error_code ignored;
    auto size = fs::file_size(*fileToCut, ignored);
    (void)!::truncate(fileToCut->c_str(), off_t(size / 2));
    fileToCut = nullptr;
}

std::string binaryPly(int count)
{
    std::string bytes = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(count) +
                        "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                        std::to_string(count) + "\nproperty list uchar int vertex_indices\nend_header\n";
    for (int i = 0; i < count; ++i) {
        float v[3] = {float(i % 100), float(i / 100), float(i % 7)};
        bytes.append(reinterpret_cast<const char*>(v), sizeof v);
    }
    for (int i = 0; i < count; ++i) {
        bytes.push_back(3);
        int f[3] = {i, (i + 1) % count, (i + 2) % count};
        bytes.append(reinterpret_cast<const char*>(f), sizeof f);
    }
    return bytes;
}

std::string textOff(int count)
{
    std::string text = "OFF\n" + std::to_string(count) + " " + std::to_string(count) + " 0\n";
    for (int i = 0; i < count; ++i)
        text += std::to_string(i % 100) + " " + std::to_string(i / 100) + " " + std::to_string(i % 7) + "\n";
    for (int i = 0; i < count; ++i)
        text += "3 " + std::to_string(i) + " " + std::to_string((i + 1) % count) + " " +
                std::to_string((i + 2) % count) + "\n";
    return text;
}

std::string textObj(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "v " + std::to_string(i % 100) + " " + std::to_string(i / 100) + " " + std::to_string(i % 7) + "\n";
    for (int i = 0; i + 2 < count; ++i)
        text += "f " + std::to_string(i + 1) + " " + std::to_string(i + 2) + " " + std::to_string(i + 3) + "\n";
    return text;
}

TEST(TruncationWatch, AFileCutShortDuringItsReadFailsWithTheCause)
{
    osgInit(0, nullptr);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"part.ply", binaryPly(200000)},
        {"part.off", textOff(200000)},
        {"part.obj", textObj(200000)},
    };
    iotest::ScratchFolder folder("TruncatedWhileRead");
    SceneFileHandler& handler = SceneFileHandler::the();
    SceneFileHandler::ProgressCB previous = handler.getReadProgressCB();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = folder.path() / c.name;
        iotest::writeFile(file, c.bytes);
        {
            NodeRefPtr whole(handler.read(file.c_str()));
            ASSERT_FALSE(whole.isNull()) << handler.getLastError();
        }
        fileToCut = &file;
        handler.setReadProgressCB(cutAtFirstReport, false);
        NodeRefPtr root(handler.read(file.c_str()));
        handler.setReadProgressCB(previous, false);
        EXPECT_EQ(fileToCut, nullptr) << "the reader made no report to cut the file at";
        EXPECT_TRUE(root.isNull());
        EXPECT_EQ(handler.getLastError(), "Cannot read \"" + file.string() +
                                              "\": another program cut the file short while it was being read.");
        // The next read of the shortened file is an ordinary one.
        NodeRefPtr again(handler.read(file.c_str()));
        EXPECT_EQ(handler.getLastError().find("cut the file short"), std::string::npos) << handler.getLastError();
    }
}

}  // namespace
