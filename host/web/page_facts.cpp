// The operator's page as served (see operator_page.h): made once, on the first request that asks
// for it; any thread (a function-local static).
#include <string>

#include "host/web/operator_page.h"
#include "host/web/plant_view.h"

namespace host::web {

std::string_view servedOperatorPage() {
  static const std::string page = [] {
    std::string text(kOperatorPage);
    const std::size_t at = text.find(kPlantFactsMarker);
    if (at != std::string::npos) text.replace(at, kPlantFactsMarker.size(), plantFactsJson().dump());
    return text;
  }();
  return page;
}

}  // namespace host::web
