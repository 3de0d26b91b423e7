// What the page templates read: the product's page description, the theme,
// the interface addresses and the lists of libraries. Built once per server
// and read-only afterwards.
// Thread contract: immutable after construction; shared by all requests.
#pragma once

#include <string>
#include <vector>

#include "devices/product_roles.h"
#include "web/templates.h"

namespace trel::web {

// The instance panel's parts, as the product describes them.
using devices::Button;
using devices::Top;
using devices::Vu;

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
