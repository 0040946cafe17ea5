// The operator's page: one HTML document with its CSS and JavaScript inside, compiled into
// the host from operator_page.html (see CMakeLists.txt). Constant data; any thread.
#pragma once

#include <string_view>

namespace host::web {
extern const std::string_view kOperatorPage;
}
