/*
 * Hands the viewer's program description to GuiProgram_Main and returns its result.
 */
#include "ViewerApp.h"

int main(int argc, char** argv) { return GuiProgram_Main(&CViewerApp::kProgram, argc, argv); }
