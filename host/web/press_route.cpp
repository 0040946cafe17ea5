// The press route's answer (see press_route.h). Connection threads.
#include "host/web/press_route.h"

#include "application/orvante_plant.h"

namespace host::web {

// Checks the body in steps, and each failed check answers 400 before any pulse is started, renewed
// or ended. The name is checked before "held", so a body lacking both is told about the name.
PressAnswer answerPress(MomentaryCommands* momentary, const nlohmann::json& body) {
  auto fail = [](std::string reason) { return PressAnswer{400, nlohmann::json{{"error", std::move(reason)}}}; };
  auto name = body.find("name");
  if (name == body.end() || !name->is_string()) return fail("\"name\" must name a push-button input, e.g. " + std::string(orvante::plant::kManualRequest));
  auto held = body.find("held");
  if (held == body.end() || !held->is_boolean()) return fail("\"held\" must be true (press or renew) or false (let go)");
  const std::string text = name->get<std::string>();
  // A null momentary gives a null input and so ends in the same refusal as an unknown name; past
  // that check both pointers are set.
  const Variable* input = momentary ? momentary->pressable(text) : nullptr;
  if (!input) return fail("'" + text + "' is not a push-button input that this host presses (" +
                            std::string(orvante::plant::kManualRequest) + " is)");
  // Each true passes the renewal timeout again, so the page has to keep sending while the button
  // is held.
  const MomentaryCommands::Pulse pulse = held->get<bool>() ? momentary->press(*input, MomentaryCommands::kRenewalTimeout)
                                                           : momentary->letGo(*input);
  return PressAnswer{200, nlohmann::json{{"name", input->name}, {"held", pulse.held}, {"leftMs", pulse.left.count()}}};
}

}  // namespace host::web
