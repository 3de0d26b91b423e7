// The page template set of a server (mustache, "{{" and "}}").
//
// Every file of the site's "templates/*.html" is a template named after its
// file name ("index.html"); a file may also define named templates with
//   {{!define "name"}} ... {{!end}}
// (a mustache comment, so the engine itself never sees the markers). A
// later definition replaces an earlier one of the same name. Templates
// include each other as partials ({{> base.html}}); a partial is looked up
// in this set only, never in the page data, so no data text can become
// template code. Text is escaped except where a template uses {{{x}}}.
// Thread contract: built once on the start-up task, then rendered from
// any number of request tasks at once.
#pragma once

#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "web/http_message.h"
#include "web/site_store.h"

namespace trel::web {

using TemplateData = kainjow::mustache::data;

inline constexpr Sentinel kTemplate{"template"};

class TemplateSet {
 public:
  // Adds the file's own template under `name` and every template it
  // defines. Error (kTemplate): a syntax error or a broken definition.
  Status Parse(const std::string& name, const std::string& text);
  bool Has(const std::string& name) const { return templates_.contains(name); }
  // Renders template `name`; on an error the text made so far comes back
  // with the error.
  struct Rendered {
    std::string text;
    std::optional<Error> error;
  };
  Rendered Render(const std::string& name, const TemplateData& data) const;

 private:
  std::map<std::string, TemplateData> templates_;  // name to template text
};

// The six product templates, each an empty comment, that the product's own
// files replace: "procerrordevice", "procasioreset", "procreloaddevice",
// "procheader", "procdeclaregeneral", "procdeclareheader".
Status setupProcTemplates(TemplateSet& set);

// The set of a server: the six defaults, every "<folder>/*.html" of the
// tree, then "<folder>/process/*.html" (their definitions replace the
// defaults). Errors are logged at error level and returned.
Result<std::shared_ptr<const TemplateSet>> setHTMLTemplates(const SiteTree& tree,
                                                            const std::string& folder);

// Builds a map from alternating keys and values. Errors: "invalid dict
// call" (odd count), "dict keys must be strings".
Result<TemplateData> dict(const std::vector<TemplateData>& args);

// An option of doHTML: an HTTP status (first only), a template name (right
// after the status, or first) or anything else (ignored).
using HtmlOption = std::variant<int, std::string, std::monostate>;

// Renders `name` (or the name among the options) with `data`. A status at a
// later place fails with "doHTML: http code must be first argument"; a
// template name at a wrong place is a fault in the program's own calls: it
// is reported and the program ends with status 1. Render errors are logged
// at error level; the answer stands.
Result<HttpResponse> doHTML(const TemplateSet& set, const std::string& name,
                            const TemplateData& data, const std::vector<HtmlOption>& options);

}  // namespace trel::web
