# Writes a C++ source that holds the page file as one raw string literal: the page needs no
# build step beyond the compiler, and no network.
file(READ ${IN} content)
string(FIND "${content}" ")ORVANTE_PAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the literal's closing delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from operator_page.html; do not edit.\n#include \"host/web/operator_page.h\"\n\nnamespace host::web {\nconst std::string_view kOperatorPage = R\"ORVANTE_PAGE(${content})ORVANTE_PAGE\";\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
