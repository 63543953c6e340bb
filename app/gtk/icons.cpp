#include "gtk/icons.h"

#include <cstdio>

#include "core/files/file_ops.h"
#include "core/files/atomic_file.h"

namespace qm::desktop {
namespace {

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A rounded rectangle as one closed sub-path.
std::string roundedRect(double x, double y, double w, double h, double r) {
  const std::string R = number(r) + " " + number(r) + " 0 0 1 ";
  return "M" + number(x + r) + " " + number(y) + "H" + number(x + w - r) + "A" + R +
         number(x + w) + " " + number(y + r) + "V" + number(y + h - r) + "A" + R +
         number(x + w - r) + " " + number(y + h) + "H" + number(x + r) + "A" + R + number(x) +
         " " + number(y + h - r) + "V" + number(y + r) + "A" + R + number(x + r) + " " +
         number(y) + "Z";
}

std::string circle(double cx, double cy, double r) {
  const std::string R = number(r) + " " + number(r) + " 0 1 0 ";
  return "M" + number(cx - r) + " " + number(cy) + "A" + R + number(cx + r) + " " + number(cy) +
         "A" + R + number(cx - r) + " " + number(cy) + "Z";
}

// A stroke of `width` with round caps from (x1, y) to (x2, y), as a filled shape.
std::string bar(double x1, double x2, double y, double width) {
  const double h = width / 2;
  return "<rect x=\"" + number(x1 - h) + "\" y=\"" + number(y - h) + "\" width=\"" +
         number(x2 - x1 + width) + "\" height=\"" + number(width) + "\" rx=\"" + number(h) +
         "\"/>";
}

}  // namespace

std::string Icons::statusBarSvg() {
  // The outlines are the old strokes' two edges: the square's centre line at
  // (2.5, 2.5), 27 x 27, radius 7, 2.4 wide; the ring's centre (23, 11),
  // radius 3, 2.2 wide. Even-odd filling leaves their insides empty.
  const std::string square =
      roundedRect(1.3, 1.3, 29.4, 29.4, 8.2) + roundedRect(3.7, 3.7, 24.6, 24.6, 5.8);
  const std::string ring = circle(23, 11, 4.1) + circle(23, 11, 1.9);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" "
         "viewBox=\"0 0 32 32\">\n"
         "<g fill=\"#bebebe\">\n"
         "<path fill-rule=\"evenodd\" d=\"" +
         square +
         "\"/>\n" + bar(9, 15, 11, 2.8) + "\n" + bar(9, 19, 16, 2.8) + "\n" +
         bar(9, 16, 21, 2.8) +
         "\n"
         "<path fill-rule=\"evenodd\" d=\"" +
         ring +
         "\"/>\n"
         "</g>\n"
         "</svg>\n";
}

std::optional<std::filesystem::path> Icons::writeStatusBarIcon(const std::filesystem::path& folder) {
  createPrivateDirectories(folder);
  auto file = folder / (std::string(kStatusBarName) + ".svg");
  if (replaceFileWhole(file, statusBarSvg(), 0644)) return std::nullopt;
  return file;
}

}  // namespace qm::desktop
