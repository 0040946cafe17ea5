// POST /api/press: the page's Manual request button as a momentary command. The body
// {"name": INPUT, "held": true} (INPUT: the plant's manual request) starts the input's pulse or
// renews it (the page sends one every 200 ms while the button is held); "held": false lets go.
// The answer is the pulse's state: {"name", "held", "leftMs"}. Free of the HTTP library: the
// server checks the token, the content type and the JSON, then hands the body here.
// Threads: the server's connection threads; MomentaryCommands serialises them.
#pragma once

#include <nlohmann/json.hpp>

#include "host/trace/momentary_command.h"

namespace host::web {

struct PressAnswer {
  int status;  // 200, or 400 for a body that names no push-button input or has no "held"
  nlohmann::json body;
};

// `momentary` null: the run takes no presses (400).
PressAnswer answerPress(MomentaryCommands* momentary, const nlohmann::json& body);

}  // namespace host::web
