/*
 * Starts the Manager by giving its program description and the command line to GuiProgram_Main.
 */
#include "ManagerApp.h"

int main(int argc, char** argv) { return GuiProgram_Main(&CManagerApp::kProgram, argc, argv); }
