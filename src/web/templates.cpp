/*
 * Holds a named set of mustache templates and renders them into HTML responses. Parse splits a
 * file's text into its own template and the blocks between define and end markers. It
 * syntax-checks all of them, then stores each under its name in one map. Render compiles the
 * stored text and resolves partials through SetContext against that same map. setHTMLTemplates
 * builds a shared set in a fixed order: the empty defaults, then the folder's pages, then its
 * process subfolder, so each later Parse overwrites same-named entries.
 */
#include "web/templates.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "log/log.h"

namespace trel::web {
namespace {

using Mustache = kainjow::mustache::mustache;

// Looks partials up in the template set only.
class SetContext : public kainjow::mustache::context<std::string> {
 public:
  // Keeps a reference to the set's map, so the map must outlive the context; Render creates and
  // drops both within one call.
  SetContext(const TemplateData* data, const std::map<std::string, TemplateData>& partials)
      : context(data), partials_(partials) {}
  const TemplateData* get_partial(const std::string& name) const override {
    auto it = partials_.find(name);
    // A name not in the set gives null; page data is never consulted for partials.
    return it == partials_.end() ? nullptr : &it->second;
  }

 private:
  const std::map<std::string, TemplateData>& partials_;
};

constexpr std::string_view kDefineOpen = "{{!define \"";
constexpr std::string_view kDefineClose = "\"}}";
constexpr std::string_view kEnd = "{{!end}}";

// Compiles the text only to learn whether it parses; the result is discarded and Render compiles
// again.
Status CheckSyntax(const std::string& name, const std::string& text) {
  Mustache parsed(text);
  if (!parsed.is_valid()) {
    return Fail(Error(kTemplate, "template: " + name + ": " + parsed.error_message()));
  }
  return Ok();
}

// The six bodies are the empty HTML comment. Parsed under the name "proc", this also stores an
// empty "proc" template, since nothing lies outside the markers.
constexpr const char* kProcDefaults =
    "{{!define \"procerrordevice\"}}<!---->{{!end}}"
    "{{!define \"procasioreset\"}}<!---->{{!end}}"
    "{{!define \"procreloaddevice\"}}<!---->{{!end}}"
    "{{!define \"procheader\"}}<!---->{{!end}}"
    "{{!define \"procdeclaregeneral\"}}<!---->{{!end}}"
    "{{!define \"procdeclareheader\"}}<!---->{{!end}}";

// Accepts only a direct child ending in ".html" with a name before it. With folder "templates",
// "templates/index.html" matches, "templates/process/a.html" does not (a slash remains), and
// "templates/.html" does not (the rest is only five characters).
bool Matches(const std::string& entry, const std::string& folder) {
  const std::string prefix = folder + "/";
  if (entry.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest = std::string_view(entry).substr(prefix.size());
  return rest.find('/') == std::string_view::npos && rest.size() > 5 &&
         rest.substr(rest.size() - 5) == ".html";
}

Status ParseMatching(TemplateSet& set, const SiteTree& tree, const std::string& folder) {
  for (const auto& [entry, file] : tree) {
    if (!Matches(entry, folder)) continue;
    // Stores the page under its base name, so "templates/process/a.html" becomes "a.html" and
    // replaces a same-named page of the outer folder.
    std::string base = entry.substr(entry.rfind('/') + 1);
    // Stops at the first file that fails; files parsed before it stay in the set.
    if (auto status = set.Parse(base, file.bytes); !status) return status;
  }
  return Ok();
}

bool AnyMatching(const SiteTree& tree, const std::string& folder) {
  for (const auto& [entry, file] : tree) {
    if (Matches(entry, folder)) return true;
  }
  return false;
}

}  // namespace

// Walks the text once: everything outside the markers forms the file's own template, and each
// marked block goes to defined. Example: A{{!define "x"}}B{{!end}}C gives own "AC" and x "B". A
// second block of the same name in one file replaces the first.
Status TemplateSet::Parse(const std::string& name, const std::string& text) {
  std::string own;
  std::map<std::string, std::string> defined;
  size_t at = 0;
  for (;;) {
    size_t open = text.find(kDefineOpen, at);
    // Copies the stretch before the next marker, or the whole rest when none remains.
    own.append(text, at, open == std::string::npos ? std::string::npos : open - at);
    if (open == std::string::npos) break;
    size_t name_at = open + kDefineOpen.size();
    size_t close = text.find(kDefineClose, name_at);
    if (close == std::string::npos) {
      return Fail(Error(kTemplate, "template: " + name + ": unterminated define"));
    }
    std::string inner = text.substr(name_at, close - name_at);
    size_t body_at = close + kDefineClose.size();
    size_t end = text.find(kEnd, body_at);
    size_t nested = text.find(kDefineOpen, body_at);
    // An empty name, a missing end, or another define opening before this end all fail, so blocks
    // cannot nest.
    if (inner.empty() || end == std::string::npos || nested < end) {
      return Fail(
          Error(kTemplate, fmt::format("template: {}: define \"{}\" without end", name, inner)));
    }
    defined[inner] = text.substr(body_at, end - body_at);
    at = end + kEnd.size();
  }
  // Every text is checked before any is stored, so a failing file leaves the set as it was.
  if (auto status = CheckSyntax(name, own); !status) return status;
  for (const auto& [inner, body] : defined) {
    if (auto status = CheckSyntax(inner, body); !status) return status;
  }
  // Assignment overwrites, which is how later files replace earlier definitions of the same name.
  templates_[name] = TemplateData(own);
  for (auto& [inner, body] : defined) templates_[inner] = TemplateData(body);
  return Ok();
}

TemplateSet::Rendered TemplateSet::Render(const std::string& name, const TemplateData& data) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) {
    return {"", Error(kTemplate, "html/template: \"" + name + "\" is undefined")};
  }
  Mustache page(it->second.string_value());
  SetContext context(&data, templates_);
  // The engine's validity is read after rendering, so the text produced is returned alongside any
  // error.
  Rendered rendered{page.render(context), std::nullopt};
  if (!page.is_valid()) {
    rendered.error = Error(kTemplate, "template: " + name + ": " + page.error_message());
  }
  return rendered;
}

Status setupProcTemplates(TemplateSet& set) { return set.Parse("proc", kProcDefaults); }

Result<std::shared_ptr<const TemplateSet>> setHTMLTemplates(const SiteTree& tree,
                                                            const std::string& folder) {
  auto set = std::make_shared<TemplateSet>();
  // Logs each failure at error level before handing it back.
  auto fail = [](const Error& e) {
    log::Level(log::kError, "{}", e.Text());
    return Fail(e);
  };
  if (auto status = setupProcTemplates(*set); !status) return fail(status.error());
  if (auto status = ParseMatching(*set, tree, folder); !status) return fail(status.error());
  const std::string process = folder + "/process";
  // The process folder is parsed only when it holds a matching page, and after the outer folder,
  // so its definitions win.
  if (AnyMatching(tree, process)) {
    if (auto status = ParseMatching(*set, tree, process); !status) return fail(status.error());
  }
  return std::shared_ptr<const TemplateSet>(std::move(set));
}

// Example: ["a", 1, "b", 2] gives {a: 1, b: 2}; an empty list gives an empty object.
Result<TemplateData> dict(const std::vector<TemplateData>& args) {
  if (args.size() % 2 != 0) return Fail(Error("invalid dict call"));
  TemplateData map{TemplateData::type::object};
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!args[i].is_string()) return Fail(Error("dict keys must be strings"));
    map.set(args[i].string_value(), args[i + 1]);
  }
  return map;
}

Result<HttpResponse> doHTML(const TemplateSet& set, const std::string& name,
                            const TemplateData& data, const std::vector<HtmlOption>& options) {
  HttpResponse response;
  std::string template_name = name;
  size_t name_place = 0;  // where a template name may stand
  for (size_t n = 0; n < options.size(); ++n) {
    // An int is accepted only at index 0, and it moves the allowed name position to 1.
    if (const int* status = std::get_if<int>(&options[n])) {
      if (n != 0) return Fail(Error("doHTML: http code must be first argument"));
      response.status = *status;
      name_place = 1;
    } else if (const std::string* text = std::get_if<std::string>(&options[n])) {
      // Example: {404, "err.html"} and {"err.html"} pass, while {404, monostate, "x"} or a second
      // string ends the program.
      if (n != name_place) {
        std::fprintf(stderr,
                     "n=%zu wait=%zu doHTML: template string must be right after http code (or "
                     "first if none)\n",
                     n, name_place);
        // A misplaced name is a programming error in a page handler.
        std::exit(1);  // NOLINT(concurrency-mt-unsafe): the program ends here at once
      }
      template_name = *text;
    }
  }
  // A render error is only logged; the response still carries the text produced, with the HTML
  // content type.
  auto rendered = set.Render(template_name, data);
  if (rendered.error) log::Level(log::kError, "{}", rendered.error->Text());
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(rendered.text);
  return response;
}

}  // namespace trel::web
