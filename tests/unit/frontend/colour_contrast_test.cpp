// The front end's colours, read from its style sheet in both themes, meet
// WCAG AA: 4.5:1 for text, 3:1 for control edges and focus marks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Channels are fractions from 0 to 1, so 0xff reads as 1.0; a is opacity, with 1.0 meaning opaque.
struct Rgba {
  double r, g, b, a;
};

// Reads the whole file as bytes; a missing file yields an empty string, which later fails the
// check for :root variables rather than throwing here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Accepts #rgb, #rgba, #rrggbb and #rrggbbaa; the short forms double each digit, so "#0f8" becomes
// "00ff88". Anything not starting with '#' or of another length gives nullopt, which the tests
// treat as a failure.
std::optional<Rgba> parse_hex(std::string hex) {
  if (hex.empty() || hex[0] != '#') return std::nullopt;
  hex.erase(0, 1);
  if (hex.size() == 3 || hex.size() == 4) {
    std::string wide;
    for (char c : hex) wide += std::string(2, c);
    hex = wide;
  }
  if (hex.size() != 6 && hex.size() != 8) return std::nullopt;
  auto byte = [&](std::size_t at) { return std::stoi(hex.substr(at, 2), nullptr, 16) / 255.0; };
  return Rgba{byte(0), byte(2), byte(4), hex.size() == 8 ? byte(6) : 1.0};
}

// Composites top over base by top's alpha: with top.a = 0.25, a channel of 1.0 over 0.0 gives
// 0.25. The result is always opaque.
Rgba over(Rgba top, Rgba base) {
  auto mix = [&](double a, double b) { return a * top.a + b * (1 - top.a); };
  return {mix(top.r, base.r), mix(top.g, base.g), mix(top.b, base.b), 1.0};
}

// Linearises each sRGB channel, then weights green most and blue least; white gives 1.0 and black
// 0.
double luminance(Rgba c) {
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

// The lighter colour goes on top, so argument order doesn't matter; the 0.05 added to both keeps
// black from dividing by zero and bounds the ratio between 1 and 21.
double ratio(Rgba a, Rgba b) {
  double x = luminance(a), y = luminance(b);
  if (x < y) std::swap(x, y);
  return (x + 0.05) / (y + 0.05);
}

// The custom properties of the first `:root { … }` block found after `from`.
std::map<std::string, std::string> variables_of_root(const std::string& css, std::size_t from) {
  std::map<std::string, std::string> found;
  auto start = css.find(":root", from);
  if (start == std::string::npos) return found;
  // The block runs from the first '{' after ":root" to the next '}', so a brace nested inside it
  // would cut the block short.
  auto open = css.find('{', start), close = css.find('}', open);
  std::string block = css.substr(open + 1, close - open - 1);
  // Captures the name without its leading dashes and the value up to the semicolon; a declaration
  // without a semicolon is not matched.
  static const std::regex property(R"(--([a-z0-9-]+)\s*:\s*([^;]+);)");
  for (std::sregex_iterator it(block.begin(), block.end(), property), end; it != end; ++it) {
    std::string value = (*it)[2];
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    // A later declaration of the same name overwrites the earlier one.
    found[(*it)[1]] = value;
  }
  return found;
}

struct Themes {
  std::map<std::string, std::string> light, dark;
};

Themes themes() {
  std::string css = read_file(fs::path(VORN_UI_DIR) / "assets" / "style.css");
  Themes t;
  t.light = variables_of_root(css, 0);
  // Dark starts as a copy of light, so a variable the dark block doesn't redefine keeps its light
  // value.
  t.dark = t.light;
  // Only the first :root after the dark media query is read; with no such query both themes are
  // identical.
  auto media = css.find("@media (prefers-color-scheme: dark)");
  if (media != std::string::npos)
    for (auto& [name, value] : variables_of_root(css, media)) t.dark[name] = value;
  return t;
}

// fg, bg and base name custom properties without their leading dashes; where only labels the
// failure trace.
struct Pair {
  const char* fg;
  const char* bg;
  const char* base;  // what a translucent bg lies on; nullptr: bg is opaque
  double needed;
  const char* where;
};

constexpr double kText = 4.5, kControl = 3.0;

// Each entry is checked in both themes; a colour pairing not listed here is not checked at all.
const Pair kPairs[] = {
    {"fg", "bg", nullptr, kText, "body text"},
    {"fg", "panel", nullptr, kText, "text on cards and inputs"},
    {"fg", "side", nullptr, kText, "sidebar items"},
    {"fg", "code-bg", nullptr, kText, "code"},
    {"muted", "bg", nullptr, kText, "secondary text"},
    {"muted", "panel", nullptr, kText, "notes on cards"},
    {"muted", "side", nullptr, kText, "sidebar headings and session times, quotes in answers"},
    {"muted", "code-bg", nullptr, kText, "notes on code"},
    {"muted", "line", nullptr, kText, "code in a quote"},
    {"link", "bg", nullptr, kText, "links"},
    {"link", "panel", nullptr, kText, "links on cards"},
    {"link", "side", nullptr, kText, "\"Add folder…\""},
    {"link", "code-bg", nullptr, kText, "a step's command"},
    {"on-accent", "accent", nullptr, kText, "prompt bubbles, primary buttons, the current item"},
    {"on-destructive", "destructive", nullptr, kText, "destructive buttons"},
    {"error", "bg", nullptr, kText, "errors"},
    {"error", "panel", nullptr, kText, "errors on cards"},
    {"error", "error-bg", nullptr, kText, "error cards"},
    {"warn", "bg", nullptr, kText, "notices"},
    {"warn", "panel", nullptr, kText, "\"● unsaved\""},
    {"ok", "bg", nullptr, kText, "\"● Signed in\""},
    {"ok", "panel", nullptr, kText, "a done step's ✓"},
    {"disabled-fg", "disabled-bg", nullptr, kText, "a disabled button"},
    {"diff-add-fg", "diff-add-bg", "panel", kText, "added lines"},
    {"diff-del-fg", "diff-del-bg", "panel", kText, "removed lines"},
    {"control-line", "panel", nullptr, kControl, "input and button edges"},
    {"control-line", "bg", nullptr, kControl, "input and button edges on the page"},
    {"focus", "bg", nullptr, kControl, "the focus ring"},
    {"focus", "panel", nullptr, kControl, "the focus ring on cards"},
    {"focus", "side", nullptr, kControl, "the focus ring in the sidebar"},
    {"accent", "bg", nullptr, kControl, "a primary button's edge"},
    {"destructive", "bg", nullptr, kControl, "a destructive button's edge"},
    {"destructive", "panel", nullptr, kControl, "a destructive button's edge in a question"},
};

// For each theme, looks up both colours, flattens a translucent background onto its base, and
// compares the text colour drawn over that against the required ratio. A missing or non-hex
// variable ends the test at its ASSERT.
TEST(ColourContrast, EveryPairMeetsItsRatioInBothThemes) {
  Themes t = themes();
  ASSERT_FALSE(t.light.empty()) << "no :root variables in style.css";
  // vars points into t, so lookups in the dark pass see the dark map with its light fallbacks.
  for (auto [name, vars] : {std::pair{"light", &t.light}, std::pair{"dark", &t.dark}}) {
    auto colour = [&](const char* var) -> std::optional<Rgba> {
      auto it = vars->find(var);
      return it == vars->end() ? std::nullopt : parse_hex(it->second);
    };
    for (const Pair& p : kPairs) {
      SCOPED_TRACE(std::string(name) + " theme, " + p.where + ": --" + p.fg + " on --" + p.bg);
      auto fg = colour(p.fg), bg = colour(p.bg);
      ASSERT_TRUE(fg && bg) << "both must be #hex variables";
      // Without a base, bg is used as it stands, which is why it must be opaque.
      Rgba back = *bg;
      if (p.base) {
        auto base = colour(p.base);
        ASSERT_TRUE(base);
        back = over(*bg, *base);
      } else {
        EXPECT_EQ(bg->a, 1.0) << "a translucent background needs what it lies on";
      }
      EXPECT_EQ(fg->a, 1.0) << "text colours are opaque";
      // fg must be opaque, so over() returns it unchanged here.
      EXPECT_GE(ratio(over(*fg, back), back), p.needed);
    }
  }
}

// A tiny worked case of the formula: black on white is 21:1, the accent of
// old (#2f6fed) on the light sidebar (#eef0f3) was 3.98:1.
TEST(ColourContrast, RatioFormula) {
  // "#000" goes through the short form; white on black gives 1.05 / 0.05 = 21.
  EXPECT_NEAR(ratio(*parse_hex("#000"), *parse_hex("#ffffff")), 21.0, 1e-9);
  EXPECT_NEAR(ratio(*parse_hex("#2f6fed"), *parse_hex("#eef0f3")), 3.98, 0.01);
  // Equal colours give 1:1, the lowest ratio there is.
  EXPECT_NEAR(ratio(*parse_hex("#777"), *parse_hex("#777")), 1.0, 1e-9);
}

// Every colour variable the style sheets use is defined, so no rule falls
// back to an unchecked colour.
TEST(ColourContrast, EveryUsedVariableIsDefined) {
  // Only light is checked, because dark starts as a copy of it and so defines every name light
  // does.
  Themes t = themes();
  // Matches var(--name) followed by a fallback comma or the closing parenthesis, capturing the
  // name.
  static const std::regex use(R"(var\(--([a-z0-9-]+)\s*[,)])");
  std::set<std::string> missing;
  // Every .css file in assets is scanned, while the definitions come from style.css alone.
  for (const auto& entry : fs::directory_iterator(fs::path(VORN_UI_DIR) / "assets")) {
    if (entry.path().extension() != ".css") continue;
    std::string css = read_file(entry.path());
    for (std::sregex_iterator it(css.begin(), css.end(), use), end; it != end; ++it)
      if (!t.light.contains((*it)[1])) missing.insert(entry.path().filename().string() + ": --" + std::string((*it)[1]));
  }
  // The lambda, called at once, lists each missing use on its own line in the failure message.
  EXPECT_TRUE(missing.empty()) << [&] {
    std::string list;
    for (const auto& m : missing) list += m + "\n";
    return list;
  }();
}

}  // namespace
