#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <wx/string.h>

// What a canvas takes from the window it is made in, so that the view knows
// nothing of the application around it: the file to show, and where the
// scene it read and the end of its load are told. The application's frame
// is one; it keeps the shared state these stand for.
class CanvasHost {
public:
    virtual ~CanvasHost() = default;

    // The file the new canvas reads.
    virtual wxString canvasFileName() const = 0;
    // The root the canvas read, the null node when the file could not be read.
    virtual void canvasSceneRead(osg::NodePtr scene) = 0;
    // Called as the constructor's last step.
    virtual void canvasLoadFinished() = 0;
};
