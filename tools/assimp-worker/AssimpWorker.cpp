// The process that runs Assimp for the scene file handler, so that an
// importer or exporter that crashes or runs away ends only this process. Its
// caller (scenegraph/io/assimp/AssimpWorkerClient.cpp) starts it for one read
// or write; WorkerProtocol.h describes the arguments, descriptors and replies.

#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/assimp/AssimpReader.h"
#include "scenegraph/io/assimp/AssimpWriter.h"
#include "scenegraph/io/assimp/SceneStream.h"
#include "scenegraph/io/assimp/WorkerProtocol.h"

#include <seccomp.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define WORKER_UNDER_ASAN 1
// Errors the sanitizer finds in Assimp end the worker by a signal, as they
// would without it, so that its caller names them as crashes.
extern "C" const char* __asan_default_options() { return "abort_on_error=1:detect_leaks=0"; }
#endif

namespace {

using namespace osg;
using namespace osg::assimpworker;

std::uintptr_t stackTop = 0;
std::uintptr_t stackLimit = 0;

void writeAll(const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t done = ::write(replyFd, bytes, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            _exit(1);  // the caller is gone
        bytes += done;
        size -= size_t(done);
    }
}

void send(Message type, const void* payload = nullptr, UInt32 length = 0)
{
    UInt8 header[frameHeaderBytes];
    header[0] = UInt8(type);
    std::memcpy(header + 1, &length, sizeof length);
    writeAll(header, sizeof header);
    if (length)
        writeAll(payload, length);
}

void sendFailure(FailureKind kind, const std::string& text, int code = 0)
{
    std::string payload(5 + text.size(), '\0');
    payload[0] = char(kind);
    std::memcpy(payload.data() + 1, &code, 4);
    std::memcpy(payload.data() + 5, text.data(), text.size());
    send(Message::Failure, payload.data(), UInt32(std::min<size_t>(payload.size(), maxMessageBytes)));
}

void sendProgress(UInt32 percent) { send(Message::Progress, &percent, sizeof percent); }

UInt64 memoryLimit = 0;

void outOfMemory()
{
    send(Message::OutOfMemory, &memoryLimit, sizeof memoryLimit);
    _exit(exitOutOfMemory);
}

// On the alternate stack: a fault just below the stack is the stack running
// out, which the caller words differently from other crashes.
void onFault(int signal, siginfo_t* info, void*)
{
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    constexpr std::uintptr_t slack = std::uintptr_t(1) << 20;
    if (signal == SIGSEGV && stackTop && address < stackTop && address + stackLimit + slack >= stackTop)
        send(Message::StackOverflow);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void catchFaults()
{
    static std::vector<char> alternateStack(std::size_t(1) << 16);
    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    ::sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS})
        ::sigaction(signal, &action, nullptr);
}

// The main thread's stack is sized when the program starts, so another
// limit needs the program started again under it.
void runOnStackOf(char** argv, rlim_t wanted)
{
    rlimit stack{};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0)
        return;
    if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < wanted)
        wanted = stack.rlim_max;
    if (stack.rlim_cur == wanted)
        return;
    stack.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_STACK, &stack) != 0)
        return;
    ::execv("/proc/self/exe", argv);
}

void applyLimits(rlim_t memory, rlim_t cpu)
{
    // Nothing the worker runs may gain privileges, and it dies with its caller.
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit processor{cpu, cpu + 2};
    ::setrlimit(RLIMIT_CPU, &processor);
#ifndef WORKER_UNDER_ASAN
    // The sanitizer reserves terabytes of address space for its shadow.
    // A caller under a lower limit passes it on; it cannot be raised.
    rlimit address{};
    ::getrlimit(RLIMIT_AS, &address);
    if (address.rlim_max != RLIM_INFINITY && address.rlim_max < memory)
        memory = address.rlim_max;
    address.rlim_cur = address.rlim_max = memory;
    ::setrlimit(RLIMIT_AS, &address);
    memoryLimit = memory;
#else
    memoryLimit = memory;
#endif
    rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    std::set_new_handler(outOfMemory);
    rlimit stack{};
    ::getrlimit(RLIMIT_STACK, &stack);
    stackLimit = stack.rlim_cur == RLIM_INFINITY ? 0 : stack.rlim_cur;
}

// What Assimp may not do however its input steers it: create, change or
// remove files, start programs or processes, reach the network. Refused
// calls fail with EPERM, so an importer that tries sees an ordinary error.
// Reading files stays allowed: importers open the companions a model names.
bool enterSandbox()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        return false;
    const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
    bool good = true;
    for (int call : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
                     SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(execve),
                     SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(ptrace),
                     SCMP_SYS(process_vm_writev), SCMP_SYS(creat), SCMP_SYS(unlink), SCMP_SYS(unlinkat),
                     SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(mkdir),
                     SCMP_SYS(mkdirat), SCMP_SYS(rmdir), SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink),
                     SCMP_SYS(symlinkat), SCMP_SYS(chmod), SCMP_SYS(fchmodat), SCMP_SYS(chown),
                     SCMP_SYS(lchown), SCMP_SYS(fchownat), SCMP_SYS(truncate), SCMP_SYS(mknod),
                     SCMP_SYS(mknodat), SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(openat2)})
        good &= seccomp_rule_add(filter, refuse, call, 0) == 0;
    // Opening for anything but reading.
    for (auto [call, flags] : {std::pair{SCMP_SYS(open), 1u}, {SCMP_SYS(openat), 2u}}) {
        good &= seccomp_rule_add(filter, refuse, call, 1, SCMP_CMP(flags, SCMP_CMP_MASKED_EQ, O_ACCMODE, O_WRONLY)) == 0;
        good &= seccomp_rule_add(filter, refuse, call, 1, SCMP_CMP(flags, SCMP_CMP_MASKED_EQ, O_ACCMODE, O_RDWR)) == 0;
        good &= seccomp_rule_add(filter, refuse, call, 1, SCMP_CMP(flags, SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT)) == 0;
        good &= seccomp_rule_add(filter, refuse, call, 1, SCMP_CMP(flags, SCMP_CMP_MASKED_EQ, O_TRUNC, O_TRUNC)) == 0;
    }
    // New processes, but not threads; clone3 hides its flags from the
    // filter, and glibc falls back to clone when it is missing.
    good &= seccomp_rule_add(filter, refuse, SCMP_SYS(clone), 1,
                             SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
    good &= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    good = good && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return good;
}

// For the tests: tries, inside the sandbox, what it must refuse and what it
// must allow, and prints each outcome to standard error; exit status 0 when all are as meant.
int checkSandbox(const char* folder)
{
    if (!enterSandbox()) {
        std::fprintf(stderr, "sandbox not entered\n");
        return 1;
    }
    int failures = 0;
    auto check = [&](const char* what, bool refused, bool shouldBe) {
        std::fprintf(stderr, "%s %s\n", what, refused ? "refused" : "allowed");
        failures += refused != shouldBe;
    };
    std::string created = std::string(folder) + "/created";
    int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    check("create", fd < 0 && errno == EPERM, true);
    int readable = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    check("read", readable < 0, false);
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    check("socket", socket < 0 && errno == EPERM, true);
    pid_t child = ::fork();
    if (child == 0)
        _exit(0);
    check("fork", child < 0 && errno == EPERM, true);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv("/bin/true", argv);
    check("exec", errno == EPERM, true);
    bool threadRan = false;
    try {
        std::thread([&] { threadRan = true; }).join();
    } catch (const std::exception&) {
    }
    check("thread", !threadRan, false);
    return failures == 0 ? 0 : 1;
}

// Runs work and sends its failure, if any; true when it succeeded.
template <class Work>
bool reported(Work&& work)
{
    try {
        work();
        return true;
    } catch (const FileFormatError& e) {
        sendFailure(FailureKind::FileFormat, e.what());
    } catch (const UnsupportedFeatureError& e) {
        sendFailure(FailureKind::UnsupportedFeature, e.what());
    } catch (const UnsupportedSceneError& e) {
        sendFailure(FailureKind::UnsupportedScene, e.what());
    } catch (const std::system_error& e) {
        sendFailure(FailureKind::System, e.what(), e.code().value());
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const std::exception& e) {
        sendFailure(FailureKind::Other, e.what());
    }
    return false;
}

void sendWarnings(WarningLog& log)
{
    for (const std::string& text : log.take())
        send(Message::Warning, text.data(), UInt32(std::min<size_t>(text.size(), maxMessageBytes)));
}

int runRead(const char* file)
{
    WarningLog log;
    WarningScope scope(log);
    ReadProgress progress(sendProgress, true);
    bool done = reported([&] {
        NodeRefPtr root(readWithAssimpInProcess(file, progress));
        DescriptorSink sink(sceneFd);
        encodeSceneStream(root, sink);
        sink.flush();
        sendWarnings(log);
        UInt64 size = sink.written();
        send(Message::SceneReady, &size, sizeof size);
    });
    return done ? 0 : 1;
}

int runWrite(char** argv)
{
    WarningLog log;
    WarningScope scope(log);
    const std::string fileName = argv[0];
    const UInt32 flags = UInt32(std::strtoul(argv[3], nullptr, 10));
    AssimpExportRules rules{.exporterId = argv[1], .formatName = argv[2]};
    rules.trianglesOnly = flags & TrianglesOnly;
    rules.sameAttributesEverywhere = flags & SameAttributesEverywhere;
    rules.bakeTransforms = flags & BakeTransforms;
    rules.noQuotesInNames = flags & NoQuotesInNames;
    rules.maxVerticesPerMesh = unsigned(std::strtoul(argv[4], nullptr, 10));
    bool done = reported([&] {
        struct stat info{};
        if (::fstat(sceneFd, &info) != 0)
            throw std::system_error(errno, std::generic_category());
        size_t size = size_t(info.st_size);
        void* address = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, sceneFd, 0) : nullptr;
        if (address == MAP_FAILED)
            throw std::system_error(errno, std::generic_category());
        NodeRefPtr root;
        try {
            root = NodeRefPtr(decodeSceneStream({static_cast<const UInt8*>(address), size}));
        } catch (...) {
            ::munmap(address, size);
            throw;
        }
        if (address)
            ::munmap(address, size);
        exportWithAssimp(root, rules, outputFd, fileName);
        sendWarnings(log);
        send(Message::Written);
    });
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    char mark = 0;
    // Leaves without the exit handlers: a leak checker's would need what
    // the sandbox refuses.
    if (argc == 3 && std::string(argv[1]) == "sandbox-check")
        _exit(checkSandbox(argv[2]));
    if (argc < 6)
        return exitUsage;
    const std::string mode = argv[1];
    const rlim_t memory = std::strtoull(argv[2], nullptr, 10);
    const rlim_t cpu = std::strtoull(argv[3], nullptr, 10);
    const rlim_t stack = std::strtoull(argv[4], nullptr, 10);
    if ((mode != "read" || argc != 6) && (mode != "write" || argc != 10))
        return exitUsage;
    runOnStackOf(argv, stack);
    stackTop = reinterpret_cast<std::uintptr_t>(&mark);
    applyLimits(memory, cpu);
    catchFaults();
    if (!enterSandbox())
        _exit(exitNoSandbox);
    ::signal(SIGPIPE, SIG_DFL);
    int status = mode == "read" ? runRead(argv[5]) : runWrite(argv + 5);
    // Nothing is left to clean up that the system would not: skip the
    // destructors of Assimp's and our globals.
    _exit(status);
}
