#pragma once

#include <wx/app.h>

class MyApp : public wxApp {
public:
    // Makes the main window; the command line is deliberately not looked at.
    bool OnInit() override;
};
