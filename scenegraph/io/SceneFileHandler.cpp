/*
 * Carries a scene read or write from a file name to a result or a one-sentence reason. A read
 * opens and inspects the file, picks the format by extension, lets its reader build the scene and
 * checks the meshes before the graph operations run. A write checks the scene first and commits
 * the output last, so that each failure before that point returns without a commit. Both clear the
 * thread's last error on entry, set it through a local fail function, and turn exceptions from the
 * format code into such reasons.
 */
#include "scenegraph/io/SceneFileHandler.h"

#include "scenegraph/core/Node.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FileDescriptor.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/FormatTable.h"
#include "scenegraph/io/GraphOp.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/ReadSource.h"
#include "scenegraph/io/SceneValidation.h"
#include "scenegraph/io/TextureCheck.h"
#include "scenegraph/io/TexturePath.h"
#include "scenegraph/io/TruncationWatch.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/WriteTarget.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace osg {

namespace fs = std::filesystem;

namespace {

// One copy per thread, so a read on one thread does not overwrite the reason or the warnings
// another thread has yet to fetch.
thread_local std::string lastError;
thread_local std::vector<std::string> lastWarnings;

// Gathers the warnings of one read or write and leaves them for
// getLastWarnings() however the operation ends.
class WarningCollection {
public:
    WarningCollection() : _scope(_log) { lastWarnings.clear(); }
    // Runs while both members still exist. _scope is declared after _log and so destroyed before
    // it, which keeps the scope from outliving the log it was given.
    ~WarningCollection() { lastWarnings = _log.take(); }
    // A copy of what has been gathered so far.
    std::vector<std::string> sofar()
    {
        // The texts are added back after the take, so that the destructor can still hand them to
        // getLastWarnings().
        std::vector<std::string> texts = _log.take();
        for (const std::string& text : texts)
            _log.add(text);
        return texts;
    }

private:
    WarningLog _log;
    WarningScope _scope;
};

GraphOpSeq& defaultSequence()
{
    static GraphOpSeq sequence = [] {
        GraphOpSeq seq;
        seq.addGraphOp(std::make_unique<GenerateNormalsGraphOp>());
        return seq;
    }();
    return sequence;
}

std::string inQuotes(const std::string& fileName) { return "\"" + fileName + "\""; }

// Ends a reason as a sentence: "bad index \n" becomes "bad index.", while a text ending in a
// period or a closing parenthesis gets nothing added. Empty text stays empty.
std::string withPeriod(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (!text.empty() && text.back() != '.' && text.back() != ')')
        text += '.';
    return text;
}

// The reason follows a colon in the message, so its first letter is lowered: "Permission denied"
// becomes "permission denied". The cast to unsigned char keeps std::tolower defined for bytes
// above 127.
std::string systemReason(const std::error_code& code)
{
    std::string reason = code.message();
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

// Calls the progress callback from a thread of its own while a read runs.
class ProgressThread {
public:
    ProgressThread(SceneFileHandler::ProgressCB callback, const ReadProgress& progress)
    {
        if (!callback)
            return;
        // Started in the body, not the initialiser list: _mutex, _wake and _stop are declared
        // after _thread and must exist before the new thread uses them. The thread keeps a
        // reference to progress, which must therefore outlive this object.
        _thread = std::thread([this, callback, &progress] {
            UInt32 reported = 0;
            callback(0);
            std::unique_lock lock(_mutex);
            // The lock is released only inside the wait, so _stop cannot change between this test
            // and the wait, and the destructor's notification is not lost.
            while (!_stop) {
                _wake.wait_for(lock, std::chrono::milliseconds(20));
                UInt32 now = progress.current();
                // Only the latest value is passed on: if a reader goes from 10 over 11 to 14
                // within one wait, the callback hears 14 alone. A wake-up without progress calls
                // nothing.
                if (now != reported)
                    callback(reported = now);
            }
            // Also reached when the read failed, so the callback's last value is 100 either way.
            // The test avoids a second 100 after a read that reported it.
            if (reported != 100)
                callback(100);
        });
    }
    ~ProgressThread()
    {
        if (!_thread.joinable())
            return;
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _wake.notify_one();
        // Waits for a callback still running, so none arrives once the read has returned.
        _thread.join();
    }

private:
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
};

}  // namespace

GraphOpSeq* SceneFileHandler::_defaultgraphOpSeq = &defaultSequence();

SceneFileHandler& SceneFileHandler::the()
{
    static SceneFileHandler handler;
    return handler;
}

const std::string& SceneFileHandler::getLastError() const { return lastError; }

const std::vector<std::string>& SceneFileHandler::getLastWarnings() const { return lastWarnings; }

void SceneFileHandler::setReadProgressCB(ProgressCB callback, bool useThread)
{
    _progressCB = callback;
    _progressUseThread = useThread;
}

NodePtr SceneFileHandler::read(const Char8* fileName, GraphOpSeq* graphOpSeq)
{
    lastError.clear();
    // The cores this process may use, once per file rather than per loop.
    refreshWorkerCount();
    WarningCollection warnings;
    TruncationScope truncation;
    std::string name = fileName ? fileName : "";
    auto fail = [&](const std::string& reason) {
        // Whatever the reader made of the zeros it was given instead, the
        // cause is the file changing under it.
        lastError = "Cannot read " + inQuotes(name) + ": " +
                    withPeriod(truncation.cutShort() ? "another program cut the file short while it was being read"
                                                     : reason);
        return NodePtr();
    };
    if (name.empty())
        return fail("no file name was given");

    fs::path path(name);
    // Non-blocking, so that a FIFO or a device is refused rather than waited on.
    FileDescriptor input(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (input.get() < 0) {
        if (errno == ENOENT)
            return fail("the file does not exist");
        return fail(systemReason(std::error_code(errno, std::generic_category())));
    }
    struct stat status {};
    // Asks the open descriptor rather than the path, so the checks below concern the very file
    // that will be read, even if the name is given to another file meanwhile.
    if (::fstat(input.get(), &status) != 0)
        return fail(systemReason(std::error_code(errno, std::generic_category())));
    if (S_ISDIR(status.st_mode))
        return fail("it is a folder, not a file");
    if (!S_ISREG(status.st_mode))
        return fail("it is not a regular file");

    const FormatEntry* format = findFormat(path);
    std::string extension = lowerCaseExtension(path);
    if (!format || !format->read)
        return fail(extension.empty() ? "the file name has no extension, so its format is unknown"
                                      : "no reader for the extension \"" + extension + "\"");
    if (status.st_size == 0)
        return fail("the file is empty");

    // The callback is called from one side only: the reader calls it when no thread was asked for,
    // otherwise the ProgressThread below polls the stored percentage.
    ReadProgress progress(_progressCB, _progressCB && !_progressUseThread);
    NodeRefPtr root;
    bool meshesChecked = false;
    try {
        // Declared inside the try block, so that leaving it by return or exception stops the
        // thread while progress, declared outside, still exists.
        ProgressThread reporter(_progressUseThread ? _progressCB : nullptr, progress);
        {
            // The file's mapping goes before the graph operations run.
            ReadSource source(std::move(input), path);
            TextureLookupScope lookups;
            root = NodeRefPtr(format->read(source, progress));
            meshesChecked = source.meshesChecked();
        }
        // cutShort() is asked even when a root came back, since a reader may build a plausible
        // scene from the zeros. fail() then replaces the reason given here with the real cause.
        if (truncation.cutShort() || root.isNull())
            return fail("the file is damaged (it holds no scene)");
        // One walk for every check of the meshes: a scene of a million
        // nodes is not walked once per check. The graph operations may
        // change the tree, so they come last.
        std::vector<Geometry*> geometries = distinctGeometries(root);
        markTextureFolder(geometries, path.parent_path());
        // A reader that called markMeshesChecked() spares the scene this second pass over its
        // indices; for other readers it is the only check made here.
        std::string defect = meshesChecked ? std::string() : findSceneDefect(geometries);
        if (!defect.empty())
            return fail("the file is damaged (" + defect + ")");
        warnAboutUnusableTextures(geometries);
        // These are raw pointers, and a graph operation that drops a geometry would leave them
        // dangling.
        geometries.clear();
        if (graphOpSeq)
            graphOpSeq->run(root);
        progress.report(100);
    } catch (const FileFormatError& e) {
        return fail("the file is damaged (" + std::string(e.what()) + ")");
    } catch (const UnsupportedFeatureError& e) {
        return fail("it uses " + std::string(e.what()));
    } catch (const ForeignFormatError& e) {
        return fail(e.what());
    } catch (const std::system_error& e) {
        // std::system_error and std::bad_alloc derive from std::exception, so their clauses must
        // stand before the general one. Using the code alone leaves out whatever context what()
        // puts before the system's text.
        return fail(systemReason(e.code()));
    } catch (const std::bad_alloc&) {
        return fail("there is not enough memory to load it");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return root.release();
}

bool SceneFileHandler::write(const NodePtr& node, const Char8* fileName, bool compress)
{
    lastError.clear();
    refreshWorkerCount();
    WarningCollection warnings;
    std::string name = fileName ? fileName : "";
    auto fail = [&](const std::string& reason) {
        lastError = "Cannot write " + inQuotes(name) + ": " + withPeriod(reason);
        return false;
    };
    if (name.empty())
        return fail("no file name was given");
    if (node.isNull())
        return fail("there is no scene to write");

    fs::path path(name);
    const FormatEntry* format = findFormat(path);
    std::string extension = lowerCaseExtension(path);
    if (!format || !format->write)
        return fail(extension.empty() ? "the file name has no extension, so no format can be chosen"
                                      : "no writer for the extension \"" + extension + "\"");
    // Works on a copy, so the setting for later writes is unchanged. The compress flag only
    // matters when no method is set: none with compress gives meshopt, while a method that was set
    // applies even with compress false.
    MeshCompression compression = _meshCompression;
    if (compress && compression.method == MeshCompression::Method::none)
        compression.method = MeshCompression::Method::meshopt;
    if (compression.method != MeshCompression::Method::none && !format->compressesMeshes)
        return fail("the writer for \"" + extension + "\" cannot compress meshes");
    std::error_code error;
    // The overload with an error code does not throw. A path that does not exist yet gives false
    // here, and the write goes on.
    if (fs::is_directory(path, error))
        return fail("it is a folder");
    // Readers' scenes were checked on the way in, scenes built in code were
    // not: every writer relies on this one check instead of its own.
    std::string defect = findWriteDefect(node);
    if (!defect.empty())
        return fail(defect);

    try {
        WriteTarget target(path);
        MeshCompressionScope compressionScope(compression);
        target.allowAssetsFrom(_assetRoots);
        format->write(node, target);
        // Warnings can only be judged once the writer has run, so the test stands between writing
        // and commit(); returning here skips the commit.
        if (_warningsFailWrites && !warnings.sofar().empty())
            return fail("warnings are not allowed, so nothing was written");
        target.commit();
    } catch (const std::system_error& e) {
        return fail(systemReason(e.code()));
    } catch (const std::bad_alloc&) {
        return fail("there is not enough memory to write it");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return true;
}

bool SceneFileHandler::writesVertexNormals(const Char8* fileName) const
{
    // A null name or a format without a writer answers true, so a caller that relies on this to
    // skip making normals skips them only for a format known to drop them.
    const FormatEntry* format = fileName ? findFormat(fileName) : nullptr;
    return !format || !format->write || format->writesVertexNormals;
}

std::vector<std::string> SceneFileHandler::getReadableExtensions() const
{
    std::vector<std::string> out;
    for (const FormatEntry& entry : formatTable())
        if (entry.read)
            out.emplace_back(entry.extension);
    return out;
}

std::vector<std::string> SceneFileHandler::getWritableExtensions() const
{
    std::vector<std::string> out;
    for (const FormatEntry& entry : formatTable())
        if (entry.write)
            out.emplace_back(entry.extension);
    return out;
}

}  // namespace osg
