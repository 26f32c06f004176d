#include "CorpusSummary.h"
#include "IoTestSupport.h"

#include "scenegraph/core/Init.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FormatTable.h"
#include "scenegraph/io/SceneFileHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace osg;
using corpus::Summary;
namespace fs = std::filesystem;

namespace {

// Who read the output back.
enum class Reader { Ours, Assimp };

// One difference as seen: the summary written (the source as we read it, or
// our reading of the output for Assimp's row), what came back (null when
// nothing did), and the writer's or reader's refusal.
struct Seen {
    const Summary& wrote;
    const Summary* read;
    const std::string& message;
};

// Conditions under which a row applies.
bool always(const Seen&) { return true; }
bool noGeometry(const Seen& s) { return s.wrote.triangles + s.wrote.lines + s.wrote.points == 0; }
bool noTriangles(const Seen& s) { return s.wrote.triangles == 0; }
bool noFaces(const Seen& s) { return s.wrote.triangles + s.wrote.lines == 0; }
bool notFinite(const Seen& s) { return s.message.find("not a finite number") != std::string::npos || s.message.find("not finite numbers") != std::string::npos; }
bool noneWrittenOneRead(const Seen& s) { return s.wrote.materials == 0 && s.read && s.read->materials == 1; }
bool noFewerRead(const Seen& s) { return s.read && s.read->materials >= s.wrote.materials; }
bool atMostOneRead(const Seen& s) { return s.read && s.read->materials <= 1; }
bool noneRead(const Seen& s) { return s.read && s.read->materials == 0 && !s.read->textured; }

// Differences a format or a reader cannot avoid. A row applies to a writer
// (or every writer when null), the reader of the output, one quantity, and
// the cases its condition picks. Where a loss is the writer's to name,
// warned says the write must have said so.
struct ExpectedDifference {
    const char* writer;
    Reader reader;
    const char* quantity;
    bool (*applies)(const Seen&);
    bool warned;
    const char* reason;
};

const ExpectedDifference expectedDifferences[] = {
#include "ExpectedDifferences.inc"
};

const ExpectedDifference* findExpected(const std::string& writer, Reader reader, const std::string& quantity,
                                       const Seen& seen)
{
    for (const ExpectedDifference& row : expectedDifferences)
        if ((!row.writer || writer == row.writer) && row.reader == reader && quantity == row.quantity &&
            row.applies(seen))
            return &row;
    return nullptr;
}

// The quantities in which two summaries differ.
std::vector<std::string> differences(const Summary& want, const Summary& got)
{
    std::vector<std::string> out;
    if (want.triangles != got.triangles)
        out.push_back("triangles");
    if (want.lines != got.lines)
        out.push_back("lines");
    if (want.points != got.points)
        out.push_back("points");
    if (!corpus::sameBounds(want.bounds, got.bounds))
        out.push_back("bounds");
    if (want.materials != got.materials)
        out.push_back("materials");
    if (want.textured != got.textured)
        out.push_back("texture");
    return out;
}

// Every format the library writes.
std::vector<std::string> writers()
{
    std::vector<std::string> out;
    for (const FormatEntry& format : formatTable())
        if (format.write)
            out.emplace_back(format.extension);
    return out;
}

std::vector<fs::path> readableModels()
{
    std::vector<fs::path> models;
    const fs::path root = ASSIMP_MODELS_DIR;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        // Files made to fail, for the readers' own tests.
        if (it->is_directory() && it->path().filename() == "invalid") {
            it.disable_recursion_pending();
            continue;
        }
        const FormatEntry* format = it->is_regular_file() ? findFormat(it->path()) : nullptr;
        if (format && format->read)
            models.push_back(it->path());
    }
    std::sort(models.begin(), models.end());
    return models;
}

// One model through one writer, in a child process: an exporter or
// importer that crashes or aborts costs that model, not the run. Answers
// lines "source: ...", "written, N warnings", "ours: ..." and "assimp: ...".
std::string roundTrip(const fs::path& model, const fs::path& output)
{
    std::ostringstream out;
    NodeRefPtr source(SceneFileHandler::the().read(model.c_str()));
    if (source.isNull())
        return "unreadable source: " + SceneFileHandler::the().getLastError() + "\n";
    Summary before = corpus::summarize(source);
    out << "source: " << before.text() << "\n";
    if (!SceneFileHandler::the().write(source, output.c_str())) {
        out << "refused: " << SceneFileHandler::the().getLastError() << "\n";
        return out.str();
    }
    out << "written, " << SceneFileHandler::the().getLastWarnings().size() << " warnings\n";
    NodeRefPtr back(SceneFileHandler::the().read(output.c_str()));
    if (back.isNull())
        out << "ours unreadable: " << SceneFileHandler::the().getLastError() << "\n";
    else
        out << "ours: " << corpus::summarize(back).text() << "\n";
    std::string error;
    std::optional<Summary> assimp = corpus::summarizeWithAssimp(output, error);
    if (assimp)
        out << "assimp: " << assimp->text() << "\n";
    else
        out << "assimp unreadable: " << error << "\n";
    return out.str();
}

// Runs work(i) for every i in child processes, jobs at a time, and returns
// what each printed. Forked from this single thread only.
std::vector<std::string> inChildren(size_t count, unsigned jobs, const std::function<std::string(size_t)>& work)
{
    std::vector<std::string> answers(count);
    std::map<pid_t, std::pair<size_t, int>> running;  // pid -> index, read end
    auto collect = [&](pid_t pid, int status) {
        auto [index, fd] = running.at(pid);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            answers[index].append(buffer, size_t(n));
        ::close(fd);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            answers[index] += WIFSIGNALED(status) ? "crashed: signal " + std::to_string(WTERMSIG(status)) + "\n"
                                                  : "crashed: exit status " + std::to_string(WEXITSTATUS(status)) + "\n";
        running.erase(pid);
    };
    for (size_t i = 0; i < count || !running.empty();) {
        if (i < count && running.size() < jobs) {
            int fds[2];
            if (::pipe(fds) != 0)
                throw std::runtime_error("pipe failed");
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__)
                rlimit limit{rlim_t(4) << 30, rlim_t(4) << 30};
                ::setrlimit(RLIMIT_AS, &limit);
#endif
                ::alarm(120);
                std::string answer = work(i);
                for (size_t at = 0; at < answer.size();) {
                    ssize_t n = ::write(fds[1], answer.data() + at, answer.size() - at);
                    if (n <= 0)
                        break;
                    at += size_t(n);
                }
                ::_exit(0);
            }
            ::close(fds[1]);
            running[pid] = {i, fds[0]};
            ++i;
            continue;
        }
        // Answers are short, so a child never waits on a full pipe.
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, 0);
        if (pid > 0 && running.count(pid))
            collect(pid, status);
    }
    return answers;
}

std::string after(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return {};
}

bool has(const std::string& text, const std::string& prefix)
{
    return text.find("\n" + prefix) != std::string::npos || text.rfind(prefix, 0) == 0;
}

struct ValidatorReport {
    size_t files = 0, withErrors = 0, errors = 0, unvalidated = 0;
    std::vector<std::string> firstErrors;
};

ValidatorReport validate(const std::vector<fs::path>& files)
{
    ValidatorReport report;
    // In batches, so that the command line stays short.
    for (size_t first = 0; first < files.size(); first += 100) {
        std::string command = "node '" GLTF_VALIDATOR_FOLDER "/validate-many.mjs'";
        for (size_t i = first; i < std::min(files.size(), first + 100); ++i)
            command += " '" + files[i].string() + "'";
        command += " 2>&1";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        if (!pipe) {
            report.unvalidated += files.size();
            return report;
        }
        std::string output;
        char chunk[4096];
        while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe.get()))
            output.append(chunk, n);
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("unvalidated", 0) == 0) {
                ++report.unvalidated;
                report.firstErrors.push_back(line);
            } else if (line.rfind("  ", 0) == 0) {
                report.firstErrors.back() += line;
            } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
                ++report.files;
                size_t errors = std::stoul(line);
                report.errors += errors;
                if (errors > 0) {
                    ++report.withErrors;
                    report.firstErrors.push_back(line);
                }
            }
        }
    }
    return report;
}

// The corpus in shards, each a test of its own, so that CTest spreads the
// work over the machine: (writer, shard) pairs.
constexpr unsigned shardCount = 4;

struct Shard {
    std::string writer;
    unsigned index;
};

void PrintTo(const Shard& shard, std::ostream* out) { *out << "." << shard.writer << " shard " << shard.index + 1; }

std::vector<Shard> shards()
{
    std::vector<Shard> out;
    for (const std::string& writer : writers())
        for (unsigned i = 0; i < shardCount; ++i)
            out.push_back({writer, i});
    return out;
}

class CorpusRoundTrip : public ::testing::TestWithParam<Shard> {
protected:
    static void SetUpTestSuite()
    {
        osgInit(0, nullptr);
        // Some models name textures in a neighbouring folder of the corpus.
        SceneFileHandler::the().setAssetRoots({ASSIMP_MODELS_DIR});
    }
};

}  // namespace

TEST_P(CorpusRoundTrip, EveryReadableModelThroughTheWriter)
{
    const std::string writer = GetParam().writer;
    std::vector<fs::path> all = readableModels();
    ASSERT_GT(all.size(), 100u) << "assimp-testmodels is not installed at " ASSIMP_MODELS_DIR;
    // Every shardCount-th model, so that the large ones spread over the shards.
    std::vector<fs::path> models;
    for (size_t i = GetParam().index; i < all.size(); i += shardCount)
        models.push_back(all[i]);
    iotest::ScratchFolder scratch("corpus-" + writer);
    auto outputOf = [&](size_t i) {
        return scratch / (std::to_string(i) + "/" + models[i].stem().string() + "." + writer);
    };
    for (size_t i = 0; i < models.size(); ++i)
        fs::create_directories(outputOf(i).parent_path());
    // CTest runs the shards side by side; two children each keep a core
    // busy while the other waits on Assimp's worker or the disk.
    std::vector<std::string> answers =
        inChildren(models.size(), 2, [&](size_t i) { return roundTrip(models[i], outputOf(i)); });

    size_t outputs = 0, refused = 0, unreadableSources = 0, crashed = 0, oursUnreadable = 0, assimpUnreadable = 0,
           warned = 0;
    std::map<std::string, size_t> expectedCounts;  // reason -> models
    std::vector<std::string> unexpected;
    std::vector<fs::path> gltfOutputs;
    auto expect = [&](const std::string& name, Reader reader, const std::string& quantity, const Seen& seen,
                      size_t warnings, const std::string& otherwise) {
        const ExpectedDifference* row = findExpected(writer, reader, quantity, seen);
        if (!row) {
            unexpected.push_back(name + ": " + otherwise);
        } else if (row->warned && warnings == 0) {
            unexpected.push_back(name + ": " + quantity + " lost without a warning (" + row->reason + "): " + otherwise);
        } else {
            ++expectedCounts[row->reason];
        }
    };
    for (size_t i = 0; i < models.size(); ++i) {
        const std::string& a = answers[i];
        std::string name = fs::relative(models[i], ASSIMP_MODELS_DIR).string();
        if (has(a, "crashed")) {
            ++crashed;
            unexpected.push_back(name + ": " + after(a, "crashed: "));
            continue;
        }
        if (has(a, "unreadable source")) {
            ++unreadableSources;
            continue;
        }
        std::optional<Summary> source = Summary::parse(after(a, "source: "));
        if (!source) {
            unexpected.push_back(name + ": no summary of the source in " + a);
            continue;
        }
        if (has(a, "refused: ")) {
            ++refused;
            std::string message = after(a, "refused: ");
            expect(name, Reader::Ours, "refused", Seen{*source, nullptr, message}, 0, "refused: " + message);
            continue;
        }
        ++outputs;
        size_t warnings = std::stoul("0" + after(a, "written, "));
        warned += warnings > 0;
        if (writer == "gltf" || writer == "glb")
            gltfOutputs.push_back(outputOf(i));
        auto compare = [&](Reader reader, const Summary& got, const Summary& want) {
            for (const std::string& quantity : differences(want, got))
                expect(name, reader, quantity, Seen{want, &got, {}}, warnings,
                       std::string(reader == Reader::Ours ? "we" : "Assimp") + " read " + quantity +
                           " differently: wrote " + want.text() + "; read " + got.text());
        };
        std::optional<Summary> ours = Summary::parse(after(a, "ours: "));
        if (!ours) {
            ++oursUnreadable;
            unexpected.push_back(name + ": we cannot read the output: " + after(a, "ours unreadable: "));
        } else {
            compare(Reader::Ours, *ours, *source);
        }
        std::optional<Summary> assimp = Summary::parse(after(a, "assimp: "));
        if (!assimp) {
            ++assimpUnreadable;
            std::string message = after(a, "assimp unreadable: ");
            expect(name, Reader::Assimp, "unreadable", Seen{ours ? *ours : *source, nullptr, message}, warnings,
                   "Assimp cannot read the output: " + message);
        } else if (ours) {
            compare(Reader::Assimp, *assimp, *ours);
        }
    }
    ValidatorReport validator = validate(gltfOutputs);

    std::ostringstream summary;
    summary << "." << writer << " shard " << GetParam().index + 1 << "/" << shardCount << ": " << models.size()
            << " models, " << unreadableSources << " unreadable sources, " << outputs << " outputs (" << warned
            << " with warnings), " << refused << " refused, " << crashed << " crashed, " << oursUnreadable
            << " unreadable by us, " << assimpUnreadable << " unreadable by Assimp, " << gltfOutputs.size()
            << " validated, " << validator.withErrors << " failing the validator (" << validator.errors
            << " errors, " << validator.unvalidated << " not validated), " << unexpected.size()
            << " unexpected differences\n";
    for (const auto& [reason, count] : expectedCounts)
        summary << "  expected, " << count << "x: " << reason << "\n";
    std::cout << summary.str();
    RecordProperty("summary", summary.str());

    // A validator that never ran reports no errors either.
    EXPECT_EQ(validator.files, gltfOutputs.size()) << "the validator did not answer for every glTF output";
    EXPECT_EQ(validator.withErrors + validator.unvalidated, 0u);
    for (const std::string& e : validator.firstErrors)
        ADD_FAILURE() << "validator: " << e;
    EXPECT_EQ(oursUnreadable, 0u);
    EXPECT_TRUE(unexpected.empty());
    for (const std::string& u : unexpected)
        ADD_FAILURE() << u;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRoundTrip, ::testing::ValuesIn(shards()), [](const auto& info) {
    return info.param.writer + "_" + std::to_string(info.param.index + 1) + "of" + std::to_string(shardCount);
});
