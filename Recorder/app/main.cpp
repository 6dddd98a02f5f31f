/*
 * Hands the Recorder's program description and command line to GuiProgram_Main, whose result
 * becomes the exit status.
 */
#include "RecorderApp.h"

int main(int argc, char** argv) { return GuiProgram_Main(&CRecorderApp::kProgram, argc, argv); }
