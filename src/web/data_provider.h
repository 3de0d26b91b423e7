// What the page templates read: the product's page description, the theme,
// the interface addresses and the lists of libraries. Built once per server
// and read-only afterwards.
// Thread contract: immutable after construction; shared by all requests.
#pragma once

#include <string>
#include <vector>

#include "web/templates.h"

namespace trel::web {

struct Top {
  std::string ID, Title, Type;
  bool Invert = false;
  std::string Variable, VariableShow;
};

struct Vu {
  std::string Type, Variable, VariablePeak, VariableVu, VariableGate, VariableShow;
  int InValueWarnth = 0;
  std::string BypassVar;
  float Min = 0, Max = 0, Precision = 0, StepMinor = 0, StepMajor = 0;
  std::string Dims, Title;
};

struct Button {
  std::string ID, Title, Type, LabelOn, LabelOff;
  bool Invert = false;
  std::string Variable, VariableShow;
};

// The product's page description, as the product's information role gives
// it (short name, version, tables, variables template).
struct ProcessDataProvider {
  std::string Product;
  std::string Title;       // line breaks replaced by spaces
  std::string TitleAbout;  // HTML: " - " replaced by "<br>"
  std::string Version;
  std::vector<web::Top> Top;
  std::vector<web::Vu> Vu;
  std::vector<web::Button> Button;
  std::string JSONVars;
  bool IsWeb = false;
};

struct DataProviderProcess {
  std::string Name, Version;
};
using DataProviderPlugin = DataProviderProcess;

struct DataProvider : ProcessDataProvider {
  std::string Theme;
  std::vector<std::string> IPAddr;  // local server only
  std::vector<DataProviderProcess> Processes;
  std::vector<DataProviderPlugin> Plugins;
};

// `title` with line breaks as spaces, and its about form.
std::string TitleLine(std::string_view title);
std::string TitleAboutHTML(std::string_view title);

// Processing libraries: name upper-cased; plugins: every "VELDOR " removed;
// each list sorted by name.
std::vector<DataProviderProcess> ShownProcesses(std::vector<DataProviderProcess> list);
std::vector<DataProviderPlugin> ShownPlugins(std::vector<DataProviderPlugin> list);

// The record as template data, fields under their own names.
TemplateData ToTemplateData(const DataProvider& provider);

}  // namespace trel::web
