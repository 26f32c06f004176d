/*
 * Registers the "convert" subcommand and turns its options into one read followed by one write
 * through the shared scene file handler. Parsing only stores a runner in run; the conversion
 * happens when the caller invokes that runner. Asset roots are set before the read, and strictness
 * and compression before the write, because they are settings of the handler rather than arguments
 * of its calls. Warnings are printed after each of the two steps, and with --strict they make the
 * command fail.
 */
#include "Commands.h"
#include "KeepUntilExit.h"

#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/GraphOp.h"
#include "scenegraph/io/SceneFileHandler.h"

#include <memory>
#include <string>
#include <vector>

namespace scenetool {

void addConvertCommand(CLI::App& app, CommandRunner& run)
{
    struct Options {
        std::string input, output;
        bool strict = false;
        std::string compress = "none";
        osg::MeshCompression compression;
        bool noFallback = false;
        std::vector<std::string> assetRoots;
    };
    // Shared, because CLI11 writes into these fields while parsing and the runner reads them
    // later, after this function has returned.
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("convert", "Write IN again as OUT; OUT's extension picks the format.");
    command->add_option("IN", options->input, "scene file to read")->required();
    command->add_option("OUT", options->output, "scene file to write")->required();
    command->add_flag("--strict", options->strict,
                      "fail when anything is dropped or approximated (every warning is an error)");
    command
        ->add_option("--compress", options->compress,
                     "compress the meshes of a glTF or GLB output: \"meshopt\" (quantized attributes, octahedral "
                     "normals and EXT_meshopt_compression, triangles in the order that compresses best: the smallest "
                     "files that three.js, Babylon.js and gltfpack read) or "
                     "\"draco\" (KHR_draco_mesh_compression, which Assimp also reads); \"none\", the default, "
                     "writes plain floats that every viewer reads")
        ->check(CLI::IsMember({"none", "meshopt", "draco"}))
        ->capture_default_str();
    // One validator serves the four bit counts: 0 or 17 is refused while parsing, before any file
    // is opened.
    auto bits = CLI::Range(1, 16);
    command
        ->add_option("--position-bits", options->compression.positionBits,
                     "bits per position coordinate when compressing (1-16; 14 keeps a 1 m model to a tenth of a millimetre)")
        ->check(bits)
        ->capture_default_str();
    command
        ->add_option("--normal-bits", options->compression.normalBits,
                     "bits per normal component when compressing (1-16; up to 8 stores one byte each; meshopt's "
                     "octahedral normals use at least 4)")
        ->check(bits)
        ->capture_default_str();
    command
        ->add_option("--texcoord-bits", options->compression.texCoordBits,
                     "bits per texture coordinate when compressing (1-16; 12 is exact to a texel of a 4096 image)")
        ->check(bits)
        ->capture_default_str();
    command
        ->add_option("--color-bits", options->compression.colorBits,
                     "bits per vertex colour component when compressing (1-16; up to 8 stores one byte each)")
        ->check(bits)
        ->capture_default_str();
    command->add_flag("--no-fallback", options->noFallback,
                      "with --compress meshopt, leave out the uncompressed copy that viewers without the meshopt "
                      "decoder show; the file is then about half the size but only such viewers read it");
    command->add_option("--asset-root", options->assetRoots,
                        "a folder besides IN's own whose texture files OUT may carry (repeatable)")
        ->check(CLI::ExistingDirectory);
    // run is captured by reference, so the caller's CommandRunner must still exist when parsing
    // ends; options is captured by value, which keeps the fields alive inside the stored runner.
    command->callback([&run, options] {
        run = [options] {
            auto& handler = osg::SceneFileHandler::the();
            handler.setAssetRoots(options->assetRoots);
            // Normals the output cannot hold are not worth making.
            osg::GraphOpSeq noOperations;
            osg::GraphOpSeq* operations = handler.writesVertexNormals(options->output.c_str())
                                              ? osg::SceneFileHandler::_defaultgraphOpSeq
                                              : &noOperations;
            osg::NodeRefPtr root(handler.read(options->input.c_str(), operations));
            // Taken before the null check, so a failed read still shows its warnings ahead of its
            // error, and before the write, which has warnings of its own.
            bool warned = reportWarnings(handler.getLastWarnings());
            if (root.isNull())
                return reportFailure(handler.getLastError());
            // Returns before write is called, so a strict run whose read warned leaves an existing
            // OUT as it was.
            if (warned && options->strict)
                return reportFailure("\"" + options->input + "\" was not converted: --strict forbids warnings");
            // Strict writes are refused before the new file takes the old one's place.
            handler.setWarningsFailWrites(options->strict);
            osg::MeshCompression compression = options->compression;
            // The IsMember check has limited the text to three names, so the last branch can only
            // mean "none".
            compression.method = options->compress == "meshopt" ? osg::MeshCompression::Method::meshopt
                                 : options->compress == "draco" ? osg::MeshCompression::Method::draco
                                                                : osg::MeshCompression::Method::none;
            // The flag is negative and the field positive: without --no-fallback this is true,
            // with it false.
            compression.fallback = !options->noFallback;
            handler.setMeshCompression(compression);
            bool written = handler.write(root, options->output.c_str());
            // The result is not needed here: under --strict the handler was told to fail such
            // writes, so written already carries the outcome.
            reportWarnings(handler.getLastWarnings());
            if (!written)
                return reportFailure(handler.getLastError());
            // Reached only on success; the failure returns above drop their reference to the scene
            // in the ordinary way.
            keepUntilExit(std::move(root));
            return 0;
        };
    });
}

}  // namespace scenetool
