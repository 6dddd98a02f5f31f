// The Manager: the race core's web pages and web functions on port 5134, with no decoder and no web
// function of its own.
#pragma once

#include "GuiProgram.h"

class CManagerApp : public CWebPagesApp {
 public:
  static const SGuiProgram kProgram;
  static CMarlevoApp* Create();

 protected:
  CManagerApp();
};
