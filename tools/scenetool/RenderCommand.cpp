#include "RenderCommand.h"

#include "KeepUntilExit.h"

#include "scenegraph/core/Node.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/GraphOp.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/manager/SimpleSceneManager.h"
#include "scenegraph/render/Image.h"
#include "scenegraph/render/OffscreenContext.h"
#include "scenegraph/render/PreparedOrders.h"
#include "scenegraph/render/Renderer.h"
#include "scenegraph/render/SplitDraw.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace scenetool {

namespace {

struct Size {
    int width = 0;
    int height = 0;
};

// "WIDTHxHEIGHT" with both sides from 1 to what a window can be (16 bits).
bool parseSize(const std::string& text, Size& size)
{
    static const std::regex pattern("([0-9]{1,5})[xX]([0-9]{1,5})");
    std::smatch match;
    if (!std::regex_match(text, match, pattern))
        return false;
    size.width = std::stoi(match[1]);
    size.height = std::stoi(match[2]);
    return size.width >= 1 && size.height >= 1 && size.width <= 65535 && size.height <= 65535;
}

std::string sentence(std::string reason)
{
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    if (!reason.empty() && reason.back() != '.' && reason.back() != ')')
        reason += '.';
    return reason;
}

std::string inQuotes(const std::string& fileName) { return "\"" + fileName + "\""; }

// A file this large may hold a mesh large enough to be drawn in parts by
// contexts of their own; they are made beside the read, and for a smaller
// file they would cost more than they could gain.
constexpr std::uintmax_t bytesForSplitDraw = std::uintmax_t(16) << 20;

unsigned splitDrawHelpers(const std::string& input)
{
    std::error_code error;
    std::uintmax_t bytes = std::filesystem::is_regular_file(input, error) ? std::filesystem::file_size(input, error) : 0;
    if (error || bytes < bytesForSplitDraw)
        return 0;
    // Each part's drawing keeps a core busy, and the driver's own threads
    // fill in the pixels beside them.
    return std::min(5u, osg::workerCount() / 3);
}

// The reader's own graph operations, run beside the working out of the
// orders for drawing: the read then reports a failure of either as it
// reports any other, naming the file.
class OrdersBesideOperations : public osg::GraphOp {
public:
    explicit OrdersBesideOperations(osg::GraphOpSeq* operations) : _operations(operations) {}
    std::string getName() const override { return "OrdersBesideOperations"; }
    void traverse(const osg::NodePtr& root) override
    {
        orders = osg::prepareOrdersBeside(root, [&] {
            if (_operations)
                _operations->run(root);
            // The framing's bounds, kept by the nodes, come while the orders are still being worked out.
            root->getVolume();
        });
    }

    std::vector<osg::PreparedOrder> orders;

private:
    osg::GraphOpSeq* _operations;
};

int render(const std::string& input, const std::string& output, Size size)
{
    // Refused before the work of reading and drawing, not after it.
    osg::ImageFileType type;
    if (!osg::imageFileTypeFor(output, type))
        return reportFailure("Cannot write " + inQuotes(output) +
                             ": images are written as PNG (.png) or JPEG (.jpg, .jpeg).");
    // The read runs beside what needs no file: the context, the shaders
    // and their first use, and for a large file the helper contexts that
    // draw parts of a large mesh. The context is current on this thread alone.
    // After the file is read, normals are made beside the order for drawing
    // the large meshes, which depends on positions and indices alone.
    struct Read {
        osg::NodeRefPtr root;
        std::string error;
        std::vector<osg::PreparedOrder> orders;
    };
    std::future<Read> reading = std::async(std::launch::async, [&input] {
        auto& handler = osg::SceneFileHandler::the();
        auto step = std::make_unique<OrdersBesideOperations>(osg::SceneFileHandler::_defaultgraphOpSeq);
        OrdersBesideOperations& operations = *step;
        osg::GraphOpSeq sequence;
        sequence.addGraphOp(std::move(step));
        Read read{osg::NodeRefPtr(handler.read(input.c_str(), &sequence)), {}, {}};
        if (read.root.isNull())
            read.error = handler.getLastError();
        else
            read.orders = std::move(operations.orders);
        return read;
    });

    osg::Image image;
    std::unique_ptr<osg::OffscreenContext> context;
    std::unique_ptr<osg::SplitDraw> split;
    std::unique_ptr<osg::SimpleSceneManager> manager;
    std::string contextError;
    try {
        context = std::make_unique<osg::OffscreenContext>(size.width, size.height);
        if (unsigned helpers = splitDrawHelpers(input))
            split = std::make_unique<osg::SplitDraw>(*context, helpers, size.width, size.height);
        // The viewer's sequence: window, root, framing, then the size and a frame.
        manager = std::make_unique<osg::SimpleSceneManager>();
        osg::PassiveWindowPtr window = osg::PassiveWindowBase::create();
        window->init();
        manager->setWindow(window);
        manager->resize(static_cast<osg::UInt16>(size.width), static_cast<osg::UInt16>(size.height));
        // One image is never dragged: no lighter copy is built beside it.
        manager->setInteractionBudget(std::numeric_limits<size_t>::max());
        manager->prepare();
    } catch (const std::exception& e) {
        contextError = e.what();
    }
    Read read = reading.get();
    if (read.root.isNull()) {
        if (context)
            context->makeCurrent();
        manager.reset();
        return reportFailure(read.error);
    }

    try {
        if (!contextError.empty())
            throw std::runtime_error(contextError);
        manager->getRenderer()->adoptDrawOrders(std::move(read.orders));
        manager->getRenderer()->setSplitDraw(split.get());
        manager->setRoot(read.root);
        manager->showAll();
        manager->redraw();
        const osg::Renderer* renderer = manager->getRenderer();
        if (!renderer || !renderer->isUsable())
            throw std::runtime_error(renderer ? renderer->getError() : "nothing was drawn");
        image = context->readPixels();
        // The helpers' contexts go on their own threads while the image is
        // encoded and written.
        if (split)
            split->release();
        // The scene, the renderer's GPU resources and the context that holds
        // them are left to the end of the process; the helpers, which share
        // the context's objects, are still waited for as this returns.
        keepUntilExit(std::move(read.root));
        keepUntilExit(std::move(context));
        keepUntilExit(std::move(manager));
    } catch (const std::exception& e) {
        if (context)
            context->makeCurrent();
        manager.reset();
        return reportFailure("Cannot render " + inQuotes(input) + ": " + sentence(e.what()));
    }

    try {
        osg::writeImage(image, output);
    } catch (const std::system_error& e) {
        return reportFailure("Cannot write " + inQuotes(output) + ": " + sentence(e.code().message()));
    }
    return 0;
}

}  // namespace

void addRenderCommand(CLI::App& app, CommandRunner& run)
{
    struct Options {
        std::string input, output, size = "800x600";
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("render", "Draw IN with the whole scene in view and write the image as a PNG or JPEG, as OUT's extension says.");
    command->add_option("IN", options->input, "scene file to read")->required();
    command->add_option("OUT", options->output, "image file to write (.png, .jpg or .jpeg)")->required();
    command->add_option("--size", options->size, "image size in pixels, WIDTHxHEIGHT")->capture_default_str();
    command->callback([&run, options] {
        run = [options] {
            Size size;
            if (!parseSize(options->size, size))
                return reportFailure("--size " + inQuotes(options->size) +
                                     ": expected WIDTHxHEIGHT, each from 1 to 65535, such as 800x600.");
            return render(options->input, options->output, size);
        };
    });
}

}  // namespace scenetool
