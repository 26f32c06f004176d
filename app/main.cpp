/*
 * Supplies the program's entry point; wxWidgets creates the MyApp and calls its OnInit.
 */
#include "app/MyApp.h"

wxIMPLEMENT_APP(MyApp);
