// The operator's page: one HTML document with its CSS and JavaScript inside, compiled into
// the host from operator_page.html (see CMakeLists.txt), and the page as served, with the
// plant's facts in it. Constant data; any thread.
#pragma once

#include <string_view>

namespace host::web {
extern const std::string_view kOperatorPage;
// The marker in kOperatorPage that the served page replaces with the plant's facts.
inline constexpr std::string_view kPlantFactsMarker = "ORVANTE_PLANT_FACTS";
// kOperatorPage with plantFactsJson() (plant_view.h) in place of its marker: the names of the
// outputs, lamps and modes and the manual run's length, as the program has them.
std::string_view servedOperatorPage();
}
