// The toolkit commands where the tool is built without the VHD engine (the
// Windows face): each says so and fails.
#include "commands.h"
#include "size_argument.h"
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
int RunConvert(const CommandContext& context) { return Unavailable(context); }

int RunCreateDisk(const CommandContext& context) {
  const std::string* size = context.args.Value("--size");
  const bool engine_only = context.args.Has("--fixed") || context.args.Has("--block-size") ||
                           (size != nullptr && HasSizeSuffix(*size));
  return engine_only ? Unavailable(context) : RunCreate(context);
}

}  // namespace ktvhd_tool
