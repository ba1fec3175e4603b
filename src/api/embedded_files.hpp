// Files built into the executable at build time (cmake/embed_files.cmake writes their definitions).
#pragma once

#include <string_view>

namespace vestibar::embedded {

extern const std::string_view dashboard_page;
extern const std::string_view dashboard_script;
extern const std::string_view dashboard_style;
// Chart.js, from Debian's libjs-chart.js.
extern const std::string_view chart_library;

}  // namespace vestibar::embedded
