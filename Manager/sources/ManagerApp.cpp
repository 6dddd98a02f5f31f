/*
 * Describes the Manager to the shared start-up code and supplies its factory; the constructor is
 * protected, so outside code creates it through Create.
 */
#include "ManagerApp.h"

const SGuiProgram CManagerApp::kProgram = {"Manager", 5134, false, CManagerApp::Create};

CMarlevoApp* CManagerApp::Create() { return new CManagerApp(); }

CManagerApp::CManagerApp() : CWebPagesApp("Manager") {}
