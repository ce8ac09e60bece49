// The toolkit commands where the tool is built without the VHD engine (the
// Windows face): each says so and fails.
#include "toolkit_commands.h"

namespace ktvhd_tool {
namespace {

int Unavailable(const CommandContext& context) {
  context.console.Err(std::string("ktvhd ") + context.definition.name +
                      ": this command works through the VHD engine, which this build of ktvhd "
                      "does not include");
  return kExitFailed;
}

}  // namespace

int RunMap(const CommandContext& context) { return Unavailable(context); }
int RunCheck(const CommandContext& context) { return Unavailable(context); }

}  // namespace ktvhd_tool
