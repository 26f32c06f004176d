// Reads every model of a folder (assimp-testmodels by default) and writes it
// through each Assimp exporter the library considers, then reads the result
// back and compares. Each write runs in a child process under a memory
// limit, so an exporter that aborts or crashes is counted, not fatal.
//
//   assimp-sweep [MODELS_FOLDER] [--jobs N] [--details FILE]

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/FormatTable.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/WriteTarget.h"
#include "scenegraph/io/assimp/AssimpWriter.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace osg;

namespace {

// The cast comes before the shift so that it is done in rlim_t: 6 << 30 is 6442450944 bytes, or 6
// GiB, which a 32-bit int cannot hold.
constexpr rlim_t childAddressSpace = rlim_t(6) << 30;
// The limit is in real time, as alarm counts it; running past it ends the child with SIGALRM,
// which is reported as "timeout".
constexpr unsigned childSeconds = 120;

// What a round trip can keep or lose, summed over the scene.
struct Summary {
    SceneStatistics stats;
    // Per instance: exporters that flatten the hierarchy copy shared meshes.
    size_t triangles = 0, lines = 0, points = 0;
    // Only textures that exist as images can survive a conversion.
    size_t loadableTextures = 0;
    // Counts corners (index entries) of coloured meshes, not their vertices, and is the divisor
    // that turns colorSum into a mean.
    size_t coloredVertices = 0;
    glm::dvec4 colorSum{0.0};
    size_t texturedVertices = 0;
    std::set<std::string> materialColors;  // distinct diffuse colours, rounded

    // Walks the scene once. Primitive counts are taken at each placement, while colours, texture
    // coordinates and materials are taken once per distinct geometry, so a mesh shown twice adds
    // its triangles twice but its colours once.
    static Summary of(const NodePtr& root)
    {
        Summary s;
        s.stats = computeSceneStatistics(root);
        std::set<const Geometry*> seen;
        std::set<const Material*> materials;
        traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            if (geometry.isNull())
                return;
            size_t primitives = geometry->getPrimitiveCount();
            (geometry->getType() == PrimitiveType::Triangles ? s.triangles
             : geometry->getType() == PrimitiveType::Lines   ? s.lines
                                                             : s.points) += primitives;
            // insert reports false for a geometry met before. The count above has to stay ahead of
            // this return, or repeated placements would be lost from it.
            if (!seen.insert(geometry.getCPtr()).second)
                return;
            // Over corners, not vertices: a writer may index the same corners differently.
            if (!geometry->getColors().empty()) {
                // A quad with 4 vertices and 6 indices adds 6 colours, and so does the same quad
                // written back as 6 separate vertices.
                for (size_t i = 0; i < geometry->getIndexCount(); ++i)
                    s.colorSum += glm::dvec4(geometry->getColors()[geometry->getIndex(i)]);
                s.coloredVertices += geometry->getIndexCount();
            }
            s.texturedVertices += geometry->getTexCoords().size();
            MaterialPtr material = geometry->getMaterial();
            // The insert is tested before the image is loaded, so a material shared by several
            // meshes loads its texture once and counts once.
            if (!material.isNull() && materials.insert(material.getCPtr()).second &&
                !WriteTarget::loadImageBytes(material->diffuseTexture).empty())
                ++s.loadableTextures;
            // No material draws as the default one, which is what writers write for it.
            glm::vec4 diffuse = material.isNull() ? Material::defaultDiffuse() : material->diffuse;
            char text[64];
            // Two decimals absorb the rounding of 8-bit colours in most cases: 0.498 and 0.502
            // both become "0.50" and count as one colour.
            std::snprintf(text, sizeof text, "%.2f %.2f %.2f", diffuse.r, diffuse.g, diffuse.b);
            s.materialColors.insert(text);
        });
        return s;
    }
};

bool sameBounds(const BoxVolume& a, const BoxVolume& b)
{
    // Two empty boxes match and an empty one never matches a filled one. The corners of an empty
    // box are not used for arithmetic.
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() == b.isEmpty();
    // The tolerance grows with the first box: a diagonal of 10 allows 0.01001 per axis. The fixed
    // part leaves about 0.00001 for a box shrunk to a point.
    float tolerance = 1e-3f * std::max(1e-6f, glm::length(a.max - a.min)) + 1e-5f;
    return glm::all(glm::lessThanEqual(glm::abs(a.min - b.min), glm::vec3(tolerance))) &&
           glm::all(glm::lessThanEqual(glm::abs(a.max - b.max), glm::vec3(tolerance)));
}

// The losses of one round trip, as short words; empty when nothing was lost.
std::vector<std::string> compare(const Summary& before, const Summary& after, const AssimpExportRules& rules)
{
    // The words are later joined with commas and split at them again in main, so none of them may
    // contain a comma.
    std::vector<std::string> losses;
    if (before.triangles != after.triangles)
        losses.push_back("triangles");
    if (!rules.trianglesOnly && before.lines != after.lines)
        losses.push_back("lines");
    if (!rules.trianglesOnly && before.points != after.points)
        losses.push_back("points");
    // Without the lines and points a triangles-only format drops, bounds may shrink.
    bool comparable = !rules.trianglesOnly || (before.lines == 0 && before.points == 0);
    if (comparable && !sameBounds(before.stats.bounds, after.stats.bounds))
        losses.push_back("bounds");
    if (before.coloredVertices > 0) {
        if (after.coloredVertices == 0) {
            losses.push_back("colours dropped");
        } else {
            // Means are compared instead of sums because a writer may copy a shared mesh: a lone
            // mesh written twice doubles both the sum and the count and leaves the mean alone.
            glm::dvec4 a = before.colorSum / double(before.coloredVertices);
            glm::dvec4 b = after.colorSum / double(after.coloredVertices);
            // Alpha is cut off before comparing. A mean red of 0.50 that comes back as 0.53 is
            // 0.03 away and is reported; 0.51 is not.
            if (glm::length(glm::dvec3(a) - glm::dvec3(b)) > 0.02)
                losses.push_back("colours changed");
        }
    }
    // Only the loss of all coordinates counts, since a writer may split or merge vertices and so
    // change their number.
    if (before.texturedVertices > 0 && after.texturedVertices == 0)
        losses.push_back("texcoords");
    if (before.loadableTextures > after.loadableTextures)
        losses.push_back("textures");
    // The sets must be equal, so a colour that appears only after the trip is reported as well.
    if (before.materialColors != after.materialColors)
        losses.push_back("material colours");
    return losses;
}

std::string label(const AssimpExportRules& rules)
{
    return std::string(rules.exporterId) + (rules.bakeTransforms ? "+bake" : "");
}

// Turns a wait status into the words used as an outcome in the final table. The exit code is read
// only when no signal ended the child, because it has no meaning otherwise.
std::string describeStatus(int status)
{
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        return sig == SIGABRT   ? "abort"
               : sig == SIGALRM ? "timeout"
               : sig == SIGSEGV ? "crash (segfault)"
                                : std::string("crash (signal ") + std::to_string(sig) + ")";
    }
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// Runs work in a child and returns its one-line answer, or what ended it.
template <class Work>
std::string inChild(Work work)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        // Each side closes the end it does not use. The parent's copy of the write end matters
        // most: while it stayed open, the read loop below would never see the end of the data.
        close(fds[0]);
        rlimit limit{childAddressSpace, childAddressSpace};
        setrlimit(RLIMIT_AS, &limit);
        // A forked child does not inherit a pending alarm, so a nested child has to set its own
        // here; the memory limit would be inherited.
        alarm(childSeconds);
        std::string answer = work();
        (void)!write(fds[1], answer.data(), answer.size());
        close(fds[1]);
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise be run or flushed a second time.
        _exit(0);
    }
    close(fds[1]);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    // The pipe is drained before the child is waited for. In the reverse order a child with more
    // output than the pipe holds would block on write while the parent blocked on waitpid.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The leading "!" marks an answer made here from the child's end, not by the work itself.
    // Callers test the first character, so no work may return text that starts with it.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        return "!" + describeStatus(status);
    return answer;
}

std::string oneLine(std::string text)
{
    // Answers are split into lines by main, so a line break inside an error message would be taken
    // for a new record.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// One model through every exporter; one line per exporter:
// "<exporter index>\t<outcome>\t<detail>".
std::string sweepModel(const fs::path& model, const fs::path& scratch)
{
    // The model is read once, and the children forked below each get their own copy of it in
    // memory, so what one exporter does to the scene cannot reach the next.
    NodeRefPtr root(SceneFileHandler::the().read(model.c_str()));
    if (root.isNull())
        return "unreadable\t" + oneLine(SceneFileHandler::the().getLastError()) + "\n";
    Summary before = Summary::of(root);
    std::string out = "readable\t\n";
    for (size_t e = 0; e < std::size(assimpExportCandidates); ++e) {
        const AssimpExportCandidate& candidate = assimpExportCandidates[e];
        // A folder for each exporter keeps side files, such as materials or pictures, from being
        // picked up when another exporter's result is read back.
        fs::path folder = scratch / std::to_string(e);
        fs::create_directories(folder);
        fs::path written = folder / ("model." + std::string(candidate.extension));
        // The write, the reading back and the comparison all happen in the child; only the short
        // result text crosses the pipe. Exceptions become an ordinary outcome here, while a signal
        // is left to inChild.
        std::string result = inChild([&]() -> std::string {
            try {
                WriteTarget target(written);
                writeWithAssimpInProcess(root, target, *candidate.rules);
                // The target is committed before the file is read back from its path.
                target.commit();
            } catch (const std::exception& error) {
                return "write failed\t" + oneLine(error.what());
            }
            NodeRefPtr back(SceneFileHandler::the().read(written.c_str()));
            if (back.isNull())
                return "read back failed\t" + oneLine(SceneFileHandler::the().getLastError());
            std::vector<std::string> losses = compare(before, Summary::of(back), *candidate.rules);
            if (losses.empty())
                return "ok\t";
            std::string words;
            for (const std::string& loss : losses)
                words += (words.empty() ? "" : ", ") + loss;
            return "lost\t" + words;
        });
        // A child that ran out of time arrives as "!timeout" and becomes the outcome "timeout"
        // with an empty detail.
        if (!result.empty() && result[0] == '!')
            result = result.substr(1) + "\t";
        // A finished record looks like "2\tlost\tbounds, textures"; the number is the position in
        // assimpExportCandidates, which main uses to find the exporter again.
        out += std::to_string(e) + "\t" + result + "\n";
        fs::remove_all(folder);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    fs::path models = "/usr/share/assimp/models";
    // Half the hardware threads, held between 1 and 8: 12 threads give 6 jobs, 32 give 8, and an
    // unknown count, reported as 0, gives 1.
    unsigned jobs = std::max(1u, std::min(8u, std::thread::hardware_concurrency() / 2));
    std::string detailsFile;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // atoi gives 0 for text that is no number, and max raises that and negative values to 1,
        // so the pool below can always start something.
        if (arg == "--jobs" && i + 1 < argc)
            jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        else if (arg == "--details" && i + 1 < argc)
            detailsFile = argv[++i];
        else
            models = arg;
    }
    osgInit(0, nullptr);

    std::vector<fs::path> files;
    // findFormat may find nothing, so its result is tested before its read member is used; formats
    // that can only be written are passed over.
    for (const auto& entry : fs::recursive_directory_iterator(models))
        if (entry.is_regular_file() && findFormat(entry.path()) && findFormat(entry.path())->read)
            files.push_back(entry.path());
    // Directory order is unspecified, so sorting makes the details come out in the same order on
    // repeated runs.
    std::sort(files.begin(), files.end());

    // The process id keeps two sweeps running at the same time out of each other's files.
    fs::path scratch = fs::temp_directory_path() / ("assimp-sweep-" + std::to_string(getpid()));
    std::vector<std::string> answers(files.size());
    // A pool of model children, each answering through its own pipe.
    struct Running {
        pid_t pid;
        int fd;
        // Position in files, used to put the answer in the matching place of answers.
        size_t index;
        std::string text;
    };
    std::vector<Running> running;
    size_t next = 0;
    // Forks a child for one model and leaves it running. That child starts another through inChild
    // for the reading and sweeping, and so survives to report a crash and remove the model's
    // scratch folder.
    auto start = [&](size_t index) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            fs::path mine = scratch / std::to_string(index);
            std::string answer;
            {
                // The model's own read may abort too; its child reports that.
                answer = inChild([&] { return sweepModel(files[index], mine); });
                // "!timeout" becomes "unreadable\ttimeout while reading", which the tally treats
                // like a file the reader refused.
                if (!answer.empty() && answer[0] == '!')
                    answer = "unreadable\t" + answer.substr(1) + " while reading\n";
            }
            (void)!write(fds[1], answer.data(), answer.size());
            fs::remove_all(mine);
            _exit(0);
        }
        // Closing the write end before the next fork keeps later children from inheriting it and
        // holding this pipe open.
        close(fds[1]);
        running.push_back({pid, fds[0], index, {}});
    };
    // Tops the pool up to the job limit, then collects one child, until no file is waiting and
    // none is running.
    while (next < files.size() || !running.empty()) {
        while (running.size() < jobs && next < files.size())
            start(next++);
        // Read the oldest child to its end; the others keep working meanwhile.
        Running job = running.front();
        running.erase(running.begin());
        char buffer[4096];
        ssize_t n;
        while ((n = read(job.fd, buffer, sizeof buffer)) > 0)
            job.text.append(buffer, static_cast<size_t>(n));
        close(job.fd);
        // This reaps the child so that no zombie remains. Its status is not needed, as what went
        // wrong is already in the text.
        waitpid(job.pid, nullptr, 0);
        answers[job.index] = job.text;
        // Children are collected in the order they were started, so the index also serves as the
        // progress count.
        std::fprintf(stderr, "\r%zu/%zu", job.index + 1, files.size());
    }
    std::fprintf(stderr, "\n");
    fs::remove_all(scratch);

    // Tally per exporter.
    const size_t exporters = std::size(assimpExportCandidates);
    // For each exporter, the number of models per outcome. The loss table beside it is counted per
    // word, so one model can add to several losses.
    std::vector<std::map<std::string, size_t>> tally(exporters);
    std::vector<std::map<std::string, size_t>> lossTally(exporters);
    size_t readable = 0;
    std::ofstream details;
    if (!detailsFile.empty())
        details.open(detailsFile);
    for (size_t i = 0; i < files.size(); ++i) {
        std::istringstream lines(answers[i]);
        std::string line;
        std::getline(lines, line);
        std::string relative = fs::relative(files[i], models).string();
        // rfind with position 0 only matches at the start of the line. A plain find would also
        // accept "unreadable", which contains the word.
        if (line.rfind("readable", 0) != 0) {
            if (details)
                details << relative << "\t-\t" << line << "\n";
            continue;
        }
        ++readable;
        while (std::getline(lines, line)) {
            // The last getline has no tab as delimiter and takes the rest of the line, so a tab
            // inside an error message stays in the detail.
            std::istringstream fields(line);
            std::string index, outcome, detail;
            std::getline(fields, index, '\t');
            std::getline(fields, outcome, '\t');
            std::getline(fields, detail);
            size_t e = std::stoul(index);
            ++tally[e][outcome];
            if (outcome == "lost") {
                std::istringstream words(detail);
                std::string word;
                // "bounds, textures" splits into "bounds" and " textures"; skipping the leading
                // space makes both count under their plain names.
                while (std::getline(words, word, ','))
                    ++lossTally[e][word.substr(word.find_first_not_of(' '))];
            }
            if (details && outcome != "ok")
                details << relative << "\t" << label(*assimpExportCandidates[e].rules) << "\t" << outcome
                        << "\t" << detail << "\n";
        }
    }
    std::printf("%zu files with a readable extension, %zu read\n\n", files.size(), readable);
    std::printf("%-13s %-6s %5s %6s %6s %6s %6s  %s\n", "exporter", "ext", "ok", "lost", "wfail", "rfail",
                "crash", "losses (models)");
    for (size_t e = 0; e < exporters; ++e) {
        size_t crashes = 0;
        std::string crashWords;
        // An outcome outside the four named ones came from how the child ended, so it is added to
        // the crash column and also listed by name, as in "abort 1; timeout 2; ".
        for (const auto& [outcome, count] : tally[e])
            if (outcome != "ok" && outcome != "lost" && outcome != "write failed" && outcome != "read back failed") {
                crashes += count;
                crashWords += outcome + " " + std::to_string(count) + "; ";
            }
        std::string losses;
        for (const auto& [loss, count] : lossTally[e])
            losses += loss + " " + std::to_string(count) + "; ";
        // Indexing the map creates a missing outcome with the value 0, so an exporter without such
        // a result prints a zero.
        std::printf("%-13s %-6s %5zu %6zu %6zu %6zu %6zu  %s%s\n", label(*assimpExportCandidates[e].rules).c_str(),
                    assimpExportCandidates[e].extension, tally[e]["ok"], tally[e]["lost"],
                    tally[e]["write failed"], tally[e]["read back failed"], crashes, crashWords.c_str(),
                    losses.c_str());
    }
    return 0;
}
