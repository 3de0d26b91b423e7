/*
 * Builds the built-in preset list once, each entry starting from default settings with a few
 * fields changed. It also converts entries into presets with fixed descriptors.
 */
#include "presets/factory.h"

namespace haldrin::presets {
namespace {

// Factory presets carry this fixed creation time so their descriptors never change.
constexpr int64_t kFactoryTime = 1767225600;  // 2026-01-01T00:00:00Z

std::vector<FactoryPreset> Build() {
  std::vector<FactoryPreset> list;
  // The name doubles as the display name; edit changes only the fields it sets on a default
  // Settings.
  auto add = [&](const char* name, std::vector<std::string> tags, auto edit) {
    FactoryPreset p{name, name, std::move(tags), dsp::Settings{}};
    edit(p.settings);
    list.push_back(std::move(p));
  };
  // Keeps every default; this is the preset new instances load.
  add("M&F - Natural", {"speech", "neutral"}, [](dsp::Settings&) {});
  add("M&F - Broadcast", {"speech", "radio"}, [](dsp::Settings& s) {
    s.bandprocess_threshold = {-28, -26, -28};
    s.bandprocess_ratio = {3.5f, 4, 3.5f};
    s.bandprocess_makeup = {4, 5, 4};
    s.limiter_ceiling = -0.5f;
  });
  add("Female - Bright", {"speech", "female"}, [](dsp::Settings& s) {
    s.deesser_frequency = 7500;
    s.deesser_threshold = -28;
    s.crossover_low = 300;
    s.crossover_high = 4000;
    s.bandprocess_makeup = {1, 3, 3};
  });
  add("Male - Warm", {"speech", "male"}, [](dsp::Settings& s) {
    s.deesser_frequency = 5500;
    s.crossover_low = 180;
    s.crossover_high = 2500;
    s.bandprocess_makeup = {3, 2, 1};
  });
  add("Podcast - Gentle", {"speech", "podcast"}, [](dsp::Settings& s) {
    s.bandprocess_ratio = {1.8f, 2, 1.8f};
    s.bandprocess_makeup = {1, 1.5f, 1};
    s.bandgate_range = {10, 10, 10};
    s.limiter_ceiling = -2;
  });
  add("Noisy Room", {"speech", "noise"}, [](dsp::Settings& s) {
    s.bandgate_threshold = {-45, -45, -50};
    s.bandgate_range = {30, 30, 30};
    s.bandgate_release = 250;
  });
  return list;
}

}  // namespace

const std::vector<FactoryPreset>& FactoryPresets() {
  // A function-local static is built once, on first use, and its initialisation is thread-safe.
  static const std::vector<FactoryPreset> list = Build();
  return list;
}

const FactoryPreset* FindFactory(const std::string& name) {
  for (const auto& p : FactoryPresets()) {
    // Exact, case-sensitive match; a null result means no factory preset has that name.
    if (p.name == name) return &p;
  }
  return nullptr;
}

Preset ToPreset(const FactoryPreset& factory) {
  Preset p;
  // A factory preset gets its own name as factory_name, and the shared fixed time for both create
  // and modify.
  p.info.name = factory.name;
  p.info.factory_name = factory.name;
  p.info.create = p.info.modify = kFactoryTime;
  p.info.tags = factory.tags;
  p.settings = factory.settings;
  return p;
}

}  // namespace haldrin::presets
