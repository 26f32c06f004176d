#include "IoTestSupport.h"

#include "TestImages.h"

#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace iotest {

std::vector<unsigned char> tinyPng()
{
    const unsigned char pixels[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255};
    return testsupport::encodePng(2, 2, 4, pixels);
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) { return testsupport::readFileBytes(path); }

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// What this process has mapped: a child starts with all of it (libraries,
// the stacks of the threads earlier tests started, the allocator's arenas),
// and it grows with every test that ran before in the same process.
size_t mappedBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace
#endif

std::string inLimitedChild(size_t addressSpaceBytes, const std::function<std::string()>& work)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow memory already exceeds any sensible limit,
    // and its allocator refuses huge requests on its own. Its allocator also
    // holds no lock across fork: a child forked while another thread of the
    // test (such as the image library's logging pool) held one waits for
    // ever. With no limit to set, the work runs in this process.
    (void)addressSpaceBytes;
    std::string answer = work();
    ::alarm(0);  // the work may have armed one for the child it expected
    return answer;
#else
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const rlim_t cap = mappedBytes() + addressSpaceBytes;
        rlimit limit{cap, cap};
        ::setrlimit(RLIMIT_AS, &limit);
        std::string answer = work();
        ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
        (void)ignored;
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "child ended by signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child exited with " + std::to_string(WEXITSTATUS(status));
    return answer;
#endif
}

}  // namespace iotest

// Some of Assimp's importers leak on the damaged test models (the RAW and
// OpenGEX files that load with null child nodes leave the real nodes
// unreachable). Those leaks are Assimp's own; ours still show.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libassimp.so\n";
}
