/*
 * Runs Assimp reads and writes in a separate program and turns whatever becomes of that program
 * into a scene, a written file or an exception. For a read, the worker is handed an empty memory
 * file and fills it with an encoded scene; for a write, the scene is encoded into the memory file
 * first, and the worker gets it together with the opened output file. Meanwhile short framed
 * messages come back through a pipe. WorkerProcess starts, watches and reaps the worker and
 * gathers what it learns in a WorkerEnd, and throwForEnd turns an end without a usable result into
 * an error. The limits are shared across threads behind a mutex, and a run takes its own copy
 * before it starts the worker.
 */
#include "scenegraph/io/assimp/AssimpWorkerClient.h"

#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FileDescriptor.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/Text.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/WriteTarget.h"
#include "scenegraph/io/assimp/AssimpReader.h"
#include "scenegraph/io/assimp/AssimpWriter.h"
#include "scenegraph/io/assimp/DeclaredSizeCheck.h"
#include "scenegraph/io/assimp/SceneStream.h"
#include "scenegraph/io/assimp/WorkerProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. It is passed to posix_spawn, so the worker
// inherits this process's environment.
extern char** environ;

namespace osg {

namespace fs = std::filesystem;
using namespace assimpworker;

namespace {

// Guards chosenLimits, which is read and replaced from whatever thread reads, writes or sets
// limits.
std::mutex limitsMutex;
// Empty until the limits are first asked for or set.
std::optional<AssimpWorkerLimits> chosenLimits;

// A code of 0 would make an exception that describes success, so it becomes EIO.
[[noreturn]] void throwErrno(int code)
{
    throw std::system_error(code ? code : EIO, std::generic_category());
}

// A new descriptor, close-on-exec, above the numbers the worker is handed:
// a dup2 onto its own number would keep the flag and the worker would lose it.
FileDescriptor above(int fd)
{
    // Takes ownership of fd, which may be the direct result of a failed system call; errno must
    // then still be the one that call left.
    if (fd < 0)
        throwErrno(errno);
    // Already high enough, so it is kept as it is. The close-on-exec flag is then the one the
    // caller opened it with.
    if (fd >= 10)
        return FileDescriptor(fd);
    // Picks the lowest free number from 10 up. Descriptor 3, for example, becomes 10 if that is
    // free, and 3 is closed.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    // close() may change errno, so the reason for a failed fcntl is kept first.
    int saved = errno;
    ::close(fd);
    if (moved < 0)
        throwErrno(saved);
    return FileDescriptor(moved);
}

// An anonymous file in memory: it has no path to clean up, and the kernel frees it once the last
// descriptor and mapping are gone, also when a run fails halfway.
FileDescriptor sceneMemoryFile()
{
    return above(::memfd_create("assimp-scene", MFD_CLOEXEC));
}

// The handler adds no period after a closing parenthesis; these sentences
// end in one of their own.
AssimpWorkerError workerError(std::string text)
{
    if (!text.empty() && text.back() == ')')
        text += '.';
    return AssimpWorkerError(text);
}

std::string byteCount(UInt64 bytes)
{
    constexpr UInt64 mib = UInt64(1) << 20, gib = UInt64(1) << 30;
    if (bytes >= gib && bytes % gib == 0)
        return std::to_string(bytes / gib) + " GiB";
    if (bytes >= gib)
        return std::to_string(std::round(double(bytes) / double(gib) * 10.0) / 10.0).substr(0, 4) + " GiB";
    return std::to_string((bytes + mib - 1) / mib) + " MiB";
}

// 60000 ms gives "60 s"; 1500 ms gives "1.5 s".
std::string duration(std::chrono::milliseconds time)
{
    if (time.count() % 1000 == 0)
        return std::to_string(time.count() / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(time.count()) / 1000.0);
    return text;
}

// The processor limit counts whole seconds, so the time is rounded up, and to at least 1: 1500 ms
// gives 2499 / 1000 = 2. Both the worker's argument and the error text use this, so the message
// names the limit that was set.
UInt64 cpuSeconds(const AssimpWorkerLimits& limits)
{
    return std::max<UInt64>(1, UInt64((limits.time.count() + 999) / 1000));
}

// The usual crash signals have fixed wording here because strsignal's text depends on the C
// library and locale.
std::string signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGABRT: return "abort";
    case SIGFPE: return "arithmetic exception";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trap";
    default: {
        const char* name = ::strsignal(signal);
        return name ? lowerCase(name) : "signal " + std::to_string(signal);
    }
    }
}

// What one run of the worker gave.
struct WorkerEnd {
    // As waitpid returns it, to be taken apart with WIFEXITED and WIFSIGNALED.
    int status = 0;
    // Set by wait() itself, not by a message. The status then usually shows the SIGKILL that
    // wait() sent.
    bool timedOut = false;
    bool stackOverflow = false;
    std::optional<UInt64> memoryLimit;  // what the worker had when it ran out
    std::string malformed;  // why the replies could not be read, if they could not
    std::optional<FailureKind> failure;
    int failureErrno = 0;
    std::string failureText;
    // The size the worker announced, not yet compared with what the memory file holds.
    std::optional<UInt64> sceneBytes;
    bool written = false;
};

// A started worker that is killed and reaped however the caller leaves:
// no worker outlives its read, and none is left a zombie.
class WorkerProcess {
public:
    // Each pair in handed is a descriptor of ours and the number the worker will find it under.
    // The caller keeps ownership of its descriptors. A throw before the spawn succeeds leaves no
    // process behind, so it does not matter that the destructor is not run then.
    WorkerProcess(const std::vector<std::string>& arguments, const std::vector<std::pair<int, int>>& handed)
    {
        fs::path program = assimpWorkerPath();
        std::error_code error;
        if (!fs::is_regular_file(program, error))
            throw workerError("the Assimp worker program \"" + program.string() +
                                    "\" is missing (reinstall, or set SCENE_ASSIMP_WORKER to where it is)");
        FileDescriptor devNull = above(::open("/dev/null", O_RDWR | O_CLOEXEC));
        int ends[2];
        // Both ends are close-on-exec, so the worker keeps just the copy of the write end made by
        // dup2 below.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throwErrno(errno);
        FileDescriptor readEnd = above(ends[0]);
        FileDescriptor writeEnd = above(ends[1]);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in this order in the child. The sources are numbered 10 or higher, so a
        // dup2 to a low number cannot overwrite a source that is still needed. The copies lose the
        // close-on-exec flag and survive into the worker, while the originals close. Standard
        // input and standard error go to /dev/null.
        posix_spawn_file_actions_adddup2(&actions, devNull.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), replyFd);
        posix_spawn_file_actions_adddup2(&actions, devNull.get(), 2);
        for (auto [from, to] : handed)
            posix_spawn_file_actions_adddup2(&actions, from, to);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Blocked and ignored signals are inherited through exec. With an empty mask and default
        // handling, a signal such as SIGXCPU ends the worker even if this program blocks or
        // ignores it.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::string programName = program.string();
        std::vector<char*> argv{programName.data()};
        // argv points into these strings, so the vector is complete before the first pointer is
        // taken and lives until the spawn is done.
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies)
            argv.push_back(argument.data());
        // The argument list must end in a null pointer.
        argv.push_back(nullptr);
        int result = ::posix_spawn(&_pid, programName.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (result != 0)
            throw workerError("the Assimp worker program \"" + programName + "\" could not be started (" +
                                    lowerCase(std::strerror(result)) + ")");
        // Our copy of the write end closes when this constructor returns. Were it kept open, the
        // pipe would not report end of file after the worker has ended, and wait() would run to
        // its deadline.
        _replies = std::move(readEnd);
        // A descriptor that becomes readable when the worker ends. Where the call fails it holds
        // -1, and wait() goes by the end of the replies alone.
        _exitWatch = FileDescriptor(int(::syscall(SYS_pidfd_open, _pid, 0)));
    }

    ~WorkerProcess()
    {
        // After reaping, the number may belong to another process, so it must not be signalled
        // again. The check for a positive number matters too: kill(-1) would signal every process
        // this user may signal.
        if (_pid <= 0 || _reaped)
            return;
        ::kill(_pid, SIGKILL);
        int status = 0;
        while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A copy would kill and reap the same process a second time.
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Reads replies until the worker ends or the time is up, then reaps it.
    WorkerEnd wait(std::chrono::milliseconds limit, ReadProgress* progress)
    {
        WorkerEnd end;
        // The steady clock is unaffected by changes to the system time. The time counts from this
        // call, not from the start of the worker.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<UInt8> pending;
        bool repliesOpen = true, exited = false;
        // Both ends are awaited: the worker may close its pipe and run on, or end while replies
        // are still unread in the pipe.
        while (repliesOpen || (!exited && _exitWatch.get() >= 0)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                end.timedOut = true;
                ::kill(_pid, SIGKILL);
                break;
            }
            pollfd watched[2];
            nfds_t count = 0;
            if (repliesOpen)
                watched[count++] = {_replies.get(), POLLIN, 0};
            if (!exited && _exitWatch.get() >= 0)
                watched[count++] = {_exitWatch.get(), POLLIN, 0};
            // The remaining time was cut to whole milliseconds, so one is added to avoid waking
            // just before the deadline. With 250 ms left it waits up to 251 ms; with 60 s left it
            // wakes after 1 s and looks again.
            int ready = ::poll(watched, count, int(std::min<long long>(left.count() + 1, 1000)));
            if (ready < 0 && errno != EINTR)
                throwErrno(errno);
            // A timeout or an interrupted call leaves nothing to read; the loop goes back to check
            // the deadline.
            if (ready <= 0)
                continue;
            for (nfds_t i = 0; i < count; ++i) {
                if (!watched[i].revents)
                    continue;
                if (watched[i].fd == _exitWatch.get()) {
                    exited = true;
                    continue;
                }
                // One read for each time poll reports the pipe, because a second read could block
                // on an empty pipe and miss the deadline. Messages split across reads are joined
                // in pending.
                UInt8 buffer[65536];
                ssize_t got = ::read(_replies.get(), buffer, sizeof buffer);
                if (got < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                // 0 means that the write end is closed everywhere. Other read errors are treated
                // as the end of the replies too.
                if (got <= 0) {
                    repliesOpen = false;
                    continue;
                }
                pending.insert(pending.end(), buffer, buffer + got);
                // After a malformed message nothing further is believed: the worker is killed, and
                // setting both flags ends the loop.
                if (!takeMessages(pending, end, progress)) {
                    ::kill(_pid, SIGKILL);
                    repliesOpen = false;
                    exited = true;
                }
            }
        }
        // Leftover bytes are expected after a timeout, and an earlier reason must not be
        // overwritten, so neither case is reported here.
        if (end.malformed.empty() && !pending.empty() && !end.timedOut)
            end.malformed = "its reply ends in the middle of a message";
        // If the worker cannot be waited for, for example because this program ignores SIGCHLD,
        // status 0 reads as a normal exit, and the outcome then rests on the messages alone.
        while (::waitpid(_pid, &end.status, 0) < 0) {
            if (errno != EINTR) {
                end.status = 0;
                break;
            }
        }
        _reaped = true;
        return end;
    }

private:
    // Handles the complete messages at the front of pending; false when one is malformed.
    static bool takeMessages(std::vector<UInt8>& pending, WorkerEnd& end, ReadProgress* progress)
    {
        // Counts the bytes used up. They are erased together at the end, rather than shifting the
        // buffer for each message.
        size_t offset = 0;
        bool good = true;
        while (pending.size() - offset >= frameHeaderBytes) {
            UInt8 type = pending[offset];
            UInt32 length;
            // A frame is one type byte, then the length in the machine's own byte order, then the
            // payload. The length is not aligned, so it is copied out rather than read through a
            // pointer.
            std::memcpy(&length, &pending[offset + 1], sizeof length);
            // Checked before waiting for the payload, so that a wrong length cannot make pending
            // grow without bound.
            if (length > maxMessageBytes) {
                end.malformed = "it sent a message of " + std::to_string(length) + " bytes";
                good = false;
                break;
            }
            // The rest has not arrived yet; the frame stays in pending from its header on and is
            // looked at again after the next read.
            if (pending.size() - offset - frameHeaderBytes < length)
                break;
            const UInt8* payload = pending.data() + offset + frameHeaderBytes;
            offset += frameHeaderBytes + length;
            if (!takeMessage(Message(type), payload, length, end, progress)) {
                good = false;
                break;
            }
        }
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(std::min(offset, pending.size())));
        return good;
    }

    // Checks a payload's size before copying from it, and records the result in end instead of
    // throwing, since the worker's exit status is still to come.
    static bool takeMessage(Message type, const UInt8* payload, UInt32 length, WorkerEnd& end,
                            ReadProgress* progress)
    {
        auto bad = [&](const char* what) {
            end.malformed = what;
            return false;
        };
        switch (type) {
        case Message::Progress: {
            if (length != 4)
                return bad("a progress message has the wrong size");
            UInt32 percent;
            std::memcpy(&percent, payload, 4);
            // Held at 99, because a read still has to check and decode the scene after the worker
            // has finished. A write passes no progress.
            if (progress)
                progress->report(std::min<UInt32>(percent, 99));
            return true;
        }
        case Message::Warning:
            // Passes the worker's warning on in this process, as soon as it arrives.
            addWarning(std::string(reinterpret_cast<const char*>(payload), length));
            return true;
        case Message::Failure: {
            // One byte of kind and four of errno come first, so 5 is the least; the text may be
            // empty. A message of 25 bytes carries 20 of text. The kind is checked before it is
            // cast to the enum.
            if (length < 5 || payload[0] < UInt8(FailureKind::FileFormat) || payload[0] > UInt8(FailureKind::Other))
                return bad("a failure message is malformed");
            end.failure = FailureKind(payload[0]);
            std::memcpy(&end.failureErrno, payload + 1, 4);
            end.failureText.assign(reinterpret_cast<const char*>(payload + 5), length - 5);
            return true;
        }
        case Message::SceneReady:
            if (length != 8)
                return bad("a scene message has the wrong size");
            // Just the size comes through the pipe; the scene itself is in the memory file.
            end.sceneBytes.emplace();
            std::memcpy(&*end.sceneBytes, payload, 8);
            return true;
        case Message::Written:
            end.written = true;
            return true;
        case Message::StackOverflow:
            end.stackOverflow = true;
            return true;
        case Message::OutOfMemory:
            if (length != 8)
                return bad("a memory message has the wrong size");
            end.memoryLimit.emplace();
            std::memcpy(&*end.memoryLimit, payload, 8);
            return true;
        }
        return bad("it sent a message of an unknown type");
    }

    pid_t _pid = -1;
    bool _reaped = false;
    FileDescriptor _replies;
    FileDescriptor _exitWatch;
};

// The worker's end in a user's words, for an end that gave no result;
// who is "Assimp's MD3 importer" or "Assimp's FBX exporter".
[[noreturn]] void throwForEnd(const WorkerEnd& end, const std::string& who, const std::string& input,
                              const AssimpWorkerLimits& limits)
{
    // The order of the checks matters. After a timeout or a malformed reply wait() kills the
    // worker itself, and the SIGKILL in the status would otherwise be blamed on the system.
    if (end.timedOut)
        throw workerError(who + " took longer than " + duration(limits.time));
    if (!end.malformed.empty())
        throw workerError("the Assimp worker sent a malformed reply (" + end.malformed + ")");
    if (WIFSIGNALED(end.status)) {
        int signal = WTERMSIG(end.status);
        // The worker reports this before it dies, so it is checked ahead of the signal, which
        // would make it look like an ordinary crash.
        if (end.stackOverflow)
            throw workerError(who + " ran out of stack on " + input + " (it nests too deeply)");
        if (signal == SIGXCPU)
            throw workerError(who + " used more than " + std::to_string(cpuSeconds(limits)) +
                                    " s of processor time");
        // The kills sent by wait() were dealt with above, so this one came from elsewhere.
        if (signal == SIGKILL)
            throw workerError(who + " was stopped by the system (perhaps it ran out of memory)");
        throw workerError(who + " crashed on " + input + " (" + signalName(signal) + ")");
    }
    if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == exitOutOfMemory)
        throw workerError(who + " needed more than " +
                                byteCount(end.memoryLimit ? *end.memoryLimit : limits.memoryBytes) + " of memory");
    if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == exitNoSandbox)
        throw workerError("the Assimp worker could not shut itself off from the system, so it read nothing");
    // The worker caught this error and described it; it is thrown here as the matching type, so
    // callers need not know that another process was involved.
    if (end.failure) {
        switch (*end.failure) {
        case FailureKind::FileFormat: throw FileFormatError(end.failureText);
        case FailureKind::UnsupportedFeature: throw UnsupportedFeatureError(end.failureText);
        case FailureKind::UnsupportedScene: throw UnsupportedSceneError(end.failureText);
        case FailureKind::System: throwErrno(end.failureErrno);
        case FailureKind::Other: throw workerError(who + " failed (" + end.failureText + ")");
        }
    }
    if (WIFEXITED(end.status))
        throw workerError("the Assimp worker ended without a result (exit status " +
                                std::to_string(WEXITSTATUS(end.status)) + ")");
    throw workerError("the Assimp worker ended without a result");
}

// The worker reads its arguments by position: mode, memory in bytes, processor seconds, stack in
// bytes, then what the mode needs. With limits of 4 GiB, 60 s and 1 GiB a read starts with "read",
// "4294967296", "60", "1073741824".
std::vector<std::string> limitArguments(const char* mode, const AssimpWorkerLimits& limits)
{
    return {mode, std::to_string(limits.memoryBytes), std::to_string(cpuSeconds(limits)),
            std::to_string(limits.stackBytes)};
}

// A read-only view of a memory file's bytes.
class MappedDescriptor {
public:
    MappedDescriptor(int fd, UInt64 size) : _size(size)
    {
        // mmap refuses a length of 0, so an empty file is left unmapped and bytes() gives an empty
        // span.
        if (size == 0)
            return;
        void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (address == MAP_FAILED)
            throwErrno(errno);
        _address = address;
    }
    ~MappedDescriptor()
    {
        if (_address)
            ::munmap(_address, _size);
    }
    MappedDescriptor(const MappedDescriptor&) = delete;
    MappedDescriptor& operator=(const MappedDescriptor&) = delete;
    // The span is valid only while this object lives.
    std::span<const UInt8> bytes() const { return {static_cast<const UInt8*>(_address), _address ? _size : 0}; }

private:
    void* _address = nullptr;
    UInt64 _size;
};

// Falls back when the variable is unset, empty, not wholly a number, not positive or too large.
// With a scale of 1000, "2.5" gives 2500, while "5s" gives the fallback. The comparison is written
// as !(value > 0.0) so that NaN fails it too.
UInt64 environmentNumber(const char* name, double scale, UInt64 fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end || !(value > 0.0) || value * scale > 1e18)
        return fallback;
    return UInt64(value * scale);
}

}  // namespace

AssimpWorkerLimits defaultAssimpWorkerLimits()
{
    UInt64 physical = UInt64(::sysconf(_SC_PHYS_PAGES)) * UInt64(::sysconf(_SC_PAGESIZE));
    // A machine with 6 GiB gets 3 GiB, one with 16 GiB gets 4 GiB. The environment variable
    // replaces this figure and is not held to it.
    UInt64 memory = std::min<UInt64>(UInt64(4) << 30, physical > 0 ? physical / 2 : UInt64(4) << 30);
    memory = environmentNumber("SCENE_ASSIMP_WORKER_MEMORY_MB", double(1 << 20), memory);
    UInt64 milliseconds = environmentNumber("SCENE_ASSIMP_WORKER_SECONDS", 1000.0, 60000);
    UInt64 stack = environmentNumber("SCENE_ASSIMP_WORKER_STACK_MB", double(1 << 20), UInt64(1) << 30);
    return {memory, std::chrono::milliseconds(milliseconds), stack};
}

// The environment is read on the first call, unless limits were set before; later changes to the
// variables have no effect. The result is a copy, so a run in progress keeps its limits when
// others are set.
AssimpWorkerLimits assimpWorkerLimits()
{
    std::lock_guard lock(limitsMutex);
    if (!chosenLimits)
        chosenLimits = defaultAssimpWorkerLimits();
    return *chosenLimits;
}

void setAssimpWorkerLimits(const AssimpWorkerLimits& limits)
{
    std::lock_guard lock(limitsMutex);
    chosenLimits = limits;
}

fs::path assimpWorkerPath()
{
    if (const char* chosen = std::getenv("SCENE_ASSIMP_WORKER"); chosen && *chosen)
        return chosen;
    // Linux keeps a link to the running program here. If it cannot be read, the worker is looked
    // for in the current directory.
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return (error ? fs::path(".") : self.parent_path()) / "assimp-worker";
}

std::string assimpImporterName(const fs::path& file)
{
    static const std::pair<const char*, const char*> names[] = {
        {"3d", "Unreal"},       {"3ds", "3DS"},           {"3mf", "3MF"},
        {"ac", "AC3D"},         {"ac3d", "AC3D"},         {"acc", "AC3D"},
        {"amf", "AMF"},         {"ase", "ASE"},           {"ask", "ASE"},
        {"assbin", "Assimp binary"}, {"b3d", "B3D"},      {"blend", "Blender"},
        {"bsp", "Quake III BSP"}, {"bvh", "BVH"},         {"cob", "TrueSpace"},
        {"csm", "CSM"},         {"dae", "COLLADA"},       {"dxf", "DXF"},
        {"enff", "NFF"},        {"fbx", "FBX"},           {"hmp", "HMP"},
        {"ifc", "IFC"},         {"ifczip", "IFC"},        {"iqm", "IQM"},
        {"irr", "Irrlicht"},    {"irrmesh", "Irrlicht mesh"}, {"lwo", "LightWave"},
        {"lws", "LightWave scene"}, {"lxo", "LightWave"}, {"md2", "MD2"},
        {"md3", "MD3"},         {"md5anim", "MD5"},       {"md5camera", "MD5"},
        {"md5mesh", "MD5"},     {"mdc", "MDC"},           {"mdl", "MDL"},
        {"mesh", "Ogre"},       {"mesh.xml", "Ogre XML"}, {"mot", "LightWave motion"},
        {"ms3d", "Milkshape 3D"}, {"ndo", "Nendo"},       {"nff", "NFF"},
        {"off", "OFF"},         {"ogex", "OpenGEX"},      {"pk3", "Quake III BSP"},
        {"pmx", "MMD"},         {"prj", "3DS"},           {"q3o", "Quick3D"},
        {"q3s", "Quick3D"},     {"raw", "RAW"},           {"scn", "TrueSpace"},
        {"sib", "Silo"},        {"smd", "SMD"},           {"step", "STEP"},
        {"stp", "STEP"},        {"ter", "Terragen"},      {"uc", "Unreal"},
        {"vta", "SMD"},         {"x", "DirectX"},         {"x3d", "X3D"},
        {"x3db", "X3D"},        {"xgl", "XGL"},           {"xml", "XML"},
        {"zae", "COLLADA"},     {"zgl", "XGL"},
    };
    // The table is in lower case, so "MODEL.MD3" finds "md3".
    std::string name = lowerCase(file.filename().string());
    const char* best = nullptr;
    size_t bestLength = 0;
    for (auto [extension, importer] : names) {
        size_t length = std::strlen(extension);
        // The extension needs a dot before it and at least one character before the dot. The
        // longest match wins whatever the table's order: "ship.mesh.xml" matches both "xml" and
        // "mesh.xml" and gives "Ogre XML".
        if (name.size() > length + 1 && name[name.size() - length - 1] == '.' &&
            name.compare(name.size() - length, length, extension) == 0 && length > bestLength) {
            best = importer;
            bestLength = length;
        }
    }
    if (best)
        return best;
    // An extension that is not in the table stands for itself: "car.obj" gives "OBJ". A name
    // without one gives "file", which still reads well in "Assimp's file importer".
    std::string extension = file.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    // toupper is undefined for negative values, hence the unsigned char for bytes outside ASCII.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return extension.empty() ? std::string("file") : extension;
}

NodePtr readWithAssimp(const fs::path& file, ReadProgress& progress)
{
    // Faster and clearer than letting the worker find out.
    std::string impossible = findImpossibleDeclaredSize(file);
    if (!impossible.empty())
        throw FileFormatError(impossible);

    const AssimpWorkerLimits limits = assimpWorkerLimits();
    FileDescriptor scene = sceneMemoryFile();
    std::vector<std::string> arguments = limitArguments("read", limits);
    // An absolute path does not depend on the worker's working directory.
    arguments.push_back(fs::absolute(file).string());
    WorkerEnd end;
    {
        // The inner scope ends the worker's life before its memory file is looked at.
        WorkerProcess worker(arguments, {{scene.get(), sceneFd}});
        end = worker.wait(limits.time, &progress);
    }
    const std::string who = "Assimp's " + assimpImporterName(file) + " importer";
    // An announced scene is not enough: the worker may crash or time out after announcing it, so a
    // normal exit with status 0 is required too.
    if (!end.sceneBytes || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0 || !end.malformed.empty() ||
        end.timedOut)
        throwForEnd(end, who, "this file", limits);

    struct stat info{};
    if (::fstat(scene.get(), &info) != 0)
        throwErrno(errno);
    // Touching mapped pages beyond the end of the file would raise SIGBUS in this process, so the
    // size is checked before mapping.
    if (UInt64(info.st_size) != *end.sceneBytes)
        throw workerError("the Assimp worker sent a malformed reply (it announced " +
                                std::to_string(*end.sceneBytes) + " bytes of scene and wrote " +
                                std::to_string(info.st_size) + ")");
    MappedDescriptor bytes(scene.get(), *end.sceneBytes);
    try {
        return decodeSceneStream(bytes.bytes());
    } catch (const SceneStreamError& e) {
        throw workerError("the Assimp worker sent a malformed scene (" + std::string(e.what()) + ")");
    }
}

void writeWithAssimp(const NodePtr& root, WriteTarget& target, const AssimpExportRules& rules)
{
    if (root.isNull())
        throw UnsupportedSceneError("there is no scene to write");
    if (rules.writesPathItself)
        throw UnsupportedSceneError(std::string("the ") + rules.formatName +
                                    " exporter opens its file itself, which the Assimp worker does not allow");
    const AssimpWorkerLimits limits = assimpWorkerLimits();
    // Done before encoding, because the encoder asks for the path of each material's image. A
    // material without a placed image gets an empty TextureImage.
    auto placed = placeTextureImages(root, target);
    FileDescriptor scene = sceneMemoryFile();
    {
        DescriptorSink sink(scene.get());
        encodeSceneStream(root, sink, [&](const Material& material) {
            TextureImage texture;
            if (auto found = placed.find(&material); found != placed.end())
                texture.path = found->second;
            return texture;
        });
        // The worker reads the same memory file, so the bytes still held in the sink must be in it
        // before the worker starts.
        sink.flush();
    }
    // The file is opened here, and the worker gets the open descriptor. Its path is not passed on,
    // just the final file name as an argument.
    FileDescriptor output =
        above(createExclusively(target.mainPath()).release());

    // The chosen rules are packed into one number for the command line: triangles only with baked
    // transforms gives TrianglesOnly | BakeTransforms.
    UInt32 flags = 0;
    for (auto [set, flag] : {std::pair{rules.trianglesOnly, TrianglesOnly},
                             {rules.sameAttributesEverywhere, SameAttributesEverywhere},
                             {rules.bakeTransforms, BakeTransforms},
                             {rules.noQuotesInNames, NoQuotesInNames}})
        if (set)
            flags |= flag;
    std::vector<std::string> arguments = limitArguments("write", limits);
    arguments.insert(arguments.end(), {target.finalPath().filename().string(), rules.exporterId, rules.formatName,
                                       std::to_string(flags), std::to_string(rules.maxVerticesPerMesh)});
    WorkerEnd end;
    {
        WorkerProcess worker(arguments, {{scene.get(), sceneFd}, {output.get(), outputFd}});
        end = worker.wait(limits.time, nullptr);
    }
    const std::string who = "Assimp's " + std::string(rules.formatName) + " exporter";
    // The Written message and a clean exit are both needed, since the exporter may have left part
    // of a file behind when it failed.
    if (!end.written || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0 || !end.malformed.empty() ||
        end.timedOut)
        throwForEnd(end, who, "this scene", limits);
}

}  // namespace osg
