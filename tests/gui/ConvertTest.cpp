/*
 * Drives the Convert command from start to finish with scripted dialogs: a model is opened, a name
 * is answered, and the written file, the messages and the program's shared state are checked. A
 * successful conversion replaces the view with one of the converted file but leaves fileIsOpen at
 * 0, so another conversion is refused until Open is used again. A cancelled, refused or failed one
 * keeps the canvas and leaves fileIsOpen at 1. The script must exist before the command is issued,
 * because the dialogs are answered while the command runs.
 */
#include "GuiTestSupport.h"

#include "app/AppState.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/SceneFileHandler.h"

namespace {

// The flags that decide what kind of file dialog is shown. Masking with them lets a test compare
// these exactly while ignoring other style bits.
constexpr long fileDialogKinds = wxFD_OPEN | wxFD_SAVE | wxFD_OVERWRITE_PROMPT | wxFD_FILE_MUST_EXIST |
                                 wxFD_MULTIPLE | wxFD_CHANGE_DIR | wxFD_PREVIEW;

class ConvertTest : public GuiTest {
protected:
    // Opens the red square through the Open command, as a user would first.
    void openModel(const std::filesystem::path& model)
    {
        // The assertions below end only this helper. A caller that cannot go on without a scene
        // has to check HasFatalFailure itself.
        DialogScript dialogs;
        dialogs.fileDialog(toWx(model));
        command(ID_OPEN);
        ASSERT_NE(currentScene, osg::NullFC) << osg::SceneFileHandler::the().getLastError();
        ASSERT_EQ(fileIsOpen, 1);
        waitForCanvasLayout();
    }

    // Only the icon's bit is tested, since the style may hold button flags as well.
    void expectMessage(const MessageSeen& seen, const wxString& message, const wxString& caption, long icon)
    {
        EXPECT_EQ(seen.message, message);
        EXPECT_EQ(seen.caption, caption);
        EXPECT_TRUE(seen.style & icon) << seen.style;
    }

    // The refusal has to come before a name is asked for, hence the check that no file dialog was
    // shown.
    void expectNoOpenFile()
    {
        DialogScript dialogs;
        dialogs.messageBox();
        command(ID_CONVERT);
        ASSERT_EQ(dialogs.messages.size(), 1u);
        expectMessage(dialogs.messages[0], "No open file.", "Alert", wxICON_ERROR);
        EXPECT_TRUE(dialogs.fileDialogs.empty());
    }

    // Reads the file back through the scene reader, so the count comes from what was written and
    // not from the scene in memory. A function that returns a value cannot use ASSERT, so a failed
    // read is reported and gives 0, which fails the caller's comparison too. The reference pointer
    // releases the scene on return.
    static size_t trianglesIn(const std::filesystem::path& file)
    {
        osg::NodeRefPtr root(osg::SceneFileHandler::the().read(file.string().c_str()));
        EXPECT_FALSE(root.isNull()) << osg::SceneFileHandler::the().getLastError();
        return root.isNull() ? 0 : osg::computeSceneStatistics(root).triangles;
    }

    RecordingManagers managers;
    TempDir folder;
};

TEST_F(ConvertTest, BeforeAnyOpenItIsRefused) { expectNoOpenFile(); }

TEST_F(ConvertTest, EachFormatIsWrittenReopenedAndAnnounced)
{
    auto model = writeRedSquareObj(folder.path());
    // The flag decides whether the reopened view is checked for red pixels; for ply and stl the
    // triangle count has to do.
    const struct {
        const char* extension;
        bool keepsMaterialColours;
    } formats[] = {{"obj", true}, {"ply", false}, {"stl", false}, {"glb", true}};
    for (const auto& [extension, keepsMaterialColours] : formats) {
        SCOPED_TRACE(extension);
        // Needed in every round, since the conversion before it left no file open.
        openModel(model);
        if (HasFatalFailure())
            return;
        // Taken after the open, so the last record so far belongs to the view about to be
        // replaced. In the first round this is 1: records[0] must be destroyed once, and the
        // conversion must bring the total to 2.
        const size_t recordsBefore = managers.records.size();
        // Read before sceneBefore adds a hold of its own.
        const int holdsOnSceneBefore = currentScene->getRefCount();
        // Held here so that the reopened scene cannot be allocated at the old one's address
        // and pass for it.
        const osg::NodeRefPtr sceneBefore(currentScene);
        auto output = folder / (std::string("converted.") + extension);
        {
            // Answers are given in the order the dialogs appear: first the file name, then the
            // announcement. The block ends the script before expectNoOpenFile sets up another.
            DialogScript dialogs;
            dialogs.fileDialog(toWx(output)).messageBox();
            command(ID_CONVERT);
            ASSERT_EQ(dialogs.fileDialogs.size(), 1u);
            EXPECT_EQ(dialogs.fileDialogs[0].message, "Choose the file name");
            EXPECT_EQ(dialogs.fileDialogs[0].wildcard, "*.*");
            // Equality after masking means that saving is the one kind flag set; an overwrite
            // prompt or a change of folder would show up here.
            EXPECT_EQ(dialogs.fileDialogs[0].style & fileDialogKinds, long(wxFD_SAVE))
                << "no overwrite prompt";
            EXPECT_EQ(dialogs.fileDialogs[0].parent, frame);
            ASSERT_EQ(dialogs.messages.size(), 1u);
            expectMessage(dialogs.messages[0], "Here I close the first file and open the converted one...",
                          toWx(output), wxICON_INFORMATION);
            EXPECT_FALSE(dialogs.messages[0].fileDialogStillOpen);
            // The script noted the canvas and scene at the moment of the message. That they equal
            // the present ones shows that the new view was already in place by then.
            EXPECT_EQ(dialogs.messages[0].canvas, frame->canvas) << "announced before the new view was made";
            EXPECT_EQ(dialogs.messages[0].scene, currentScene);
            EXPECT_EQ(fileIsOpen, 0);
        }
        ASSERT_TRUE(std::filesystem::exists(output));
        EXPECT_EQ(trianglesIn(output), 2u);
        EXPECT_EQ(currentFileName, toWx(output));
        EXPECT_EQ(fileIsOpen, 0);
        ASSERT_EQ(managers.records.size(), recordsBefore + 1) << "the view was replaced";
        EXPECT_EQ(managers.records[recordsBefore - 1]->destroyed, 1);
        EXPECT_EQ(managers.records[recordsBefore - 1]->rootRefCountAtDestruction, holdsOnSceneBefore + 1)
            << "the root made for the write still holds the old scene";
        EXPECT_NE(currentScene, osg::NullFC);
        EXPECT_NE(currentScene, sceneBefore.get());
        EXPECT_EQ(osg::computeSceneStatistics(currentScene).triangles, 2u);
        waitForCanvasLayout();
        if (keepsMaterialColours) {
            const wxSize size = frame->canvas->GetClientSize();
            // The first frame may not be on screen yet, so each try asks for a repaint, gives it
            // time and grabs the window again.
            EXPECT_TRUE(pumpUntil([&] {
                frame->canvas->Refresh(false);
                pumpFor(20ms);
                auto pixels = grabWindow(frame->canvas->GetXWindow(), size.x, size.y);
                // The middle pixel of a picture stored row by row: for 300 by 200 it is 100 * 300
                // + 150 = 30150. The test for an empty grab has to come first, or the index would
                // run past the end.
                return !pixels.empty() &&
                       isReddish(pixels[size_t(size.y / 2) * size_t(size.x) + size_t(size.x / 2)]);
            })) << "the reopened file does not show the red square";
        }
        // The converted file is on view, yet Convert now answers as it does before a first open.
        expectNoOpenFile();
    }
}

TEST_F(ConvertTest, CancelChangesNothingAndAnotherConvertMayFollow)
{
    openModel(writeRedSquareObj(folder.path()));
    WxOSGCanvas* canvas = frame->canvas;
    wxString opened = currentFileName;
    // The second round shows that a cancelled conversion leaves nothing behind that blocks the
    // next.
    for (int attempt = 0; attempt < 2; ++attempt) {
        DialogScript dialogs;
        dialogs.fileDialog(wxString(), wxID_CANCEL);
        command(ID_CONVERT);
        EXPECT_EQ(dialogs.fileDialogs.size(), 1u);
        EXPECT_TRUE(dialogs.messages.empty());
    }
    EXPECT_EQ(frame->canvas, canvas);
    EXPECT_EQ(managers.records.size(), 1u);
    EXPECT_EQ(fileIsOpen, 1);
    EXPECT_EQ(currentFileName, opened);
    // The two entries are those writeRedSquareObj made. A default-constructed iterator marks the
    // end of the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2)
        << "nothing was written";
}

TEST_F(ConvertTest, AnEmptyNameIsRefusedAndALaterNameStillWritesTheScene)
{
    openModel(writeRedSquareObj(folder.path()));
    WxOSGCanvas* canvas = frame->canvas;
    {
        DialogScript dialogs;
        // The dialog is confirmed, not cancelled, but with no name, which is a different path
        // through the command: it ends in an error message instead of silence.
        dialogs.fileDialog(wxString(), wxID_OK).messageBox();
        command(ID_CONVERT);
        ASSERT_EQ(dialogs.messages.size(), 1u);
        expectMessage(dialogs.messages[0], "One name must be selected.", "Alert", wxICON_ERROR);
        EXPECT_FALSE(dialogs.messages[0].fileDialogStillOpen);
    }
    // The empty answer has already replaced the file name, although the view and the open state
    // are kept. The conversion below must therefore work without the old name.
    EXPECT_TRUE(currentFileName.empty());
    EXPECT_EQ(frame->canvas, canvas);
    EXPECT_EQ(fileIsOpen, 1);

    auto output = folder / "later.ply";
    {
        DialogScript dialogs;
        dialogs.fileDialog(toWx(output)).messageBox();
        command(ID_CONVERT);
    }
    EXPECT_EQ(trianglesIn(output), 2u);
    EXPECT_EQ(fileIsOpen, 0);
}

TEST_F(ConvertTest, AnExistingFileIsReplacedWithoutAPrompt)
{
    openModel(writeRedSquareObj(folder.path()));
    auto output = folder / "existing.ply";
    // The old text is no valid ply, so the checks below can pass only if the content was really
    // replaced.
    writeText(output, "not a scene yet\n");
    {
        DialogScript dialogs;
        dialogs.fileDialog(toWx(output)).messageBox();
        command(ID_CONVERT);
        ASSERT_EQ(dialogs.messages.size(), 1u);
        EXPECT_EQ(dialogs.messages[0].caption, toWx(output));
    }
    // A ply file begins with these three letters; searching backwards from 0 looks at the start
    // alone.
    EXPECT_EQ(readText(output).rfind("ply", 0), 0u);
    EXPECT_EQ(trianglesIn(output), 2u);
}

// A target that cannot be written. prepare is given the test's folder, puts an old file there if
// the case needs one, and returns the path to answer with; reason is text that the error message
// must contain.
struct FailingWriteCase {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path&)> prepare;
    const char* reason;
};

TEST_F(ConvertTest, AFailedWriteIsReportedAndTheViewIsKept)
{
    const FailingWriteCase cases[] = {
        // Nobody, not even root, may make files there.
        {"a folder nobody may write to",
         [](const std::filesystem::path&) { return std::filesystem::path("/proc/converted.ply"); }, ""},
        {"an extension no writer takes",
         [](const std::filesystem::path& dir) {
             writeText(dir / "keep.xyz", "old content\n");
             return dir / "keep.xyz";
         },
         "no writer for the extension"},
        {"no extension",
         [](const std::filesystem::path& dir) {
             writeText(dir / "keep", "old content\n");
             return dir / "keep";
         },
         "no extension"},
    };
    openModel(writeRedSquareObj(folder.path()));
    WxOSGCanvas* canvas = frame->canvas;
    osg::NodePtr scene = currentScene;
    // One opened model serves all the cases: a failure that closed the file or replaced the view
    // would show up here and also upset the case after it.
    for (const FailingWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = c.prepare(folder.path());
        std::error_code ignored;
        // The overload with an error code reports trouble without throwing. Whether the file was
        // there is noted before the command, so that afterwards a missing target must still be
        // missing and an old one must have its old content.
        const bool existed = std::filesystem::exists(output, ignored);
        const std::string oldContent = existed ? readText(output) : std::string();
        {
            DialogScript dialogs;
            dialogs.fileDialog(toWx(output)).messageBox();
            command(ID_CONVERT);
            ASSERT_EQ(dialogs.messages.size(), 1u);
            const MessageSeen& message = dialogs.messages[0];
            EXPECT_EQ(message.caption, "Alert");
            EXPECT_TRUE(message.style & wxICON_ERROR);
            EXPECT_NE(message.message.find(toWx(output)), wxString::npos) << message.message;
            EXPECT_NE(message.message.find(c.reason), wxString::npos) << message.message;
            EXPECT_NE(message.message, "Here I close the first file and open the converted one...");
        }
        EXPECT_EQ(std::filesystem::exists(output, ignored), existed);
        if (existed) {
            EXPECT_EQ(readText(output), oldContent) << "the old file was touched";
        }
        EXPECT_EQ(frame->canvas, canvas);
        EXPECT_EQ(managers.records.size(), 1u) << "nothing was reloaded";
        EXPECT_EQ(currentScene, scene);
        EXPECT_EQ(fileIsOpen, 1);
    }
    // The scene is still whole and can be written after all.
    auto output = folder / "after-failures.stl";
    DialogScript dialogs;
    dialogs.fileDialog(toWx(output)).messageBox();
    command(ID_CONVERT);
    EXPECT_EQ(trianglesIn(output), 2u);
}

TEST_F(ConvertTest, AnUnreadableFileOpenedIsNotConverted)
{
    auto broken = folder / "broken.xyz";
    writeText(broken, "hello");
    {
        DialogScript dialogs;
        dialogs.fileDialog(toWx(broken)).messageBox();
        command(ID_OPEN);
    }
    // A failed open still counts as an open file, with a null scene. Convert therefore gets past
    // its check for an open file, and it is the missing scene that has to stop it before anything
    // is written.
    ASSERT_EQ(currentScene, osg::NullFC);
    ASSERT_EQ(fileIsOpen, 1);
    WxOSGCanvas* canvas = frame->canvas;
    auto output = folder / "nothing.ply";
    {
        DialogScript dialogs;
        dialogs.fileDialog(toWx(output)).messageBox();
        command(ID_CONVERT);
        ASSERT_EQ(dialogs.messages.size(), 1u);
        expectMessage(dialogs.messages[0], "No scene to load.", "Alert", wxICON_INFORMATION);
    }
    EXPECT_FALSE(std::filesystem::exists(output)) << "an empty scene was written";
    EXPECT_EQ(frame->canvas, canvas);
    EXPECT_EQ(managers.records.size(), 1u);
    EXPECT_EQ(fileIsOpen, 1);
}

TEST_F(ConvertTest, InstallsTheProgressCallbackForLaterReads)
{
    openModel(writeRedSquareObj(folder.path()));
    // The handler is reached through a global accessor and is not part of this fixture, so this
    // check needs the callback to be unset when the test begins. Opening alone must not set it;
    // converting must.
    EXPECT_EQ(osg::SceneFileHandler::the().getReadProgressCB(), nullptr);
    DialogScript dialogs;
    dialogs.fileDialog(toWx(folder / "out.obj")).messageBox();
    command(ID_CONVERT);
    EXPECT_NE(osg::SceneFileHandler::the().getReadProgressCB(), nullptr);
}

}  // namespace
